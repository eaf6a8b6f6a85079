/*
 * Turns requests for snack bars, dialogs, sheets and the busy overlay into signals, and keeps the
 * callbacks until the matching id comes back. Snack bars, dialogs and busy tokens draw their ids
 * from one counter. A callback is taken out of its table before it runs, so a repeated call with
 * the same id does nothing. The busy state is one count shared by BusyGuard and the begin/end
 * tokens.
 */
#include "app/component/overlay_service.h"

#include "app/pages/module_container.h"

#include <qcoro/qcorosignal.h>
#include <QQmlEngine>

OverlayService* OverlayService::create(QQmlEngine* engine, QJSEngine*) {
    return ModuleContainer::resolve<OverlayService>(engine);
}

void OverlayService::showSnackBar(const QString& text, const QString& actionText,
                                  std::function<void()> onAction, int durationMs) {
    const int id = _nextId++;
    if (onAction) {
        _actions.insert(id, std::move(onAction));
    }
    _lastSnackText = text;
    emit snackBarRequested(id, text, actionText, durationMs);
}

void OverlayService::triggerSnackBarAction(int id) {
    if (auto action = _actions.take(id)) {
        action();
    }
}

void OverlayService::snackBarClosed(int id) {
    _actions.remove(id);
}

int OverlayService::beginBusy() {
    changeBusy(1);
    const int token = _nextId++;
    _busyTokens.insert(token);
    return token;
}

void OverlayService::endBusy(int token) {
    // A token ends its own hold once; a repeated or unknown one must not end someone else's.
    if (_busyTokens.remove(token)) {
        changeBusy(-1);
    }
}

QVariantMap DialogSpec::toVariant() const {
    return {{QStringLiteral("title"), title},
            {QStringLiteral("text"), text},
            {QStringLiteral("hasField"), hasField},
            {QStringLiteral("fieldLabel"), fieldLabel},
            {QStringLiteral("fieldText"), fieldText},
            {QStringLiteral("buttons"), buttons},
            {QStringLiteral("confirmButton"), confirmButton},
            {QStringLiteral("dismissible"), dismissible}};
}

DialogSpec DialogSpec::fromVariant(const QVariantMap& map) {
    DialogSpec spec;
    spec.title = map.value(QStringLiteral("title")).toString();
    spec.text = map.value(QStringLiteral("text")).toString();
    spec.hasField = map.value(QStringLiteral("hasField")).toBool();
    spec.fieldLabel = map.value(QStringLiteral("fieldLabel")).toString();
    spec.fieldText = map.value(QStringLiteral("fieldText")).toString();
    spec.buttons = map.value(QStringLiteral("buttons")).toStringList();
    // The explicit defaults match those of DialogSpec. Without them a missing key would read as 0
    // or false, making the first button the confirm button and the dialog impossible to dismiss.
    spec.confirmButton = map.value(QStringLiteral("confirmButton"), -1).toInt();
    spec.dismissible = map.value(QStringLiteral("dismissible"), true).toBool();
    return spec;
}

int OverlayService::openDialog(const DialogSpec& spec, std::function<void(DialogResult)> onClosed) {
    const int id = _nextId++;
    // Stored before the signal goes out, so a handler that closes the dialog at once finds its
    // entry. The empty lambda stands in for no callback because dialogFinished() takes an empty
    // function to mean closed already.
    _dialogs.insert(
        id, onClosed ? std::move(onClosed) : [](DialogResult) {});
    emit dialogRequested(id, spec.toVariant());
    return id;
}

namespace {

// What an awaited dialog leaves behind; it outlives the awaiting coroutine if that is destroyed.
class DialogOutcome : public QObject {
    Q_OBJECT
public:
    DialogResult result;
    bool done = false;
signals:
    void finished();
};

}  // namespace

QCoro::Task<DialogResult> OverlayService::showDialog(DialogSpec spec) {
    auto outcome = std::make_shared<DialogOutcome>();
    openDialog(spec, [outcome](DialogResult result) {
        outcome->result = std::move(result);
        outcome->done = true;
        emit outcome->finished();
    });
    // The dialog may already have closed inside openDialog(); finished would then have fired
    // before anyone waited, and awaiting it would never resume.
    if (!outcome->done) {
        auto finished = qCoro(outcome.get(), &DialogOutcome::finished);
        co_await std::move(finished);
    }
    co_return outcome->result;
}

void OverlayService::closeDialog(int id) {
    if (_dialogs.contains(id)) {
        emit dialogCloseRequested(id);
        // If the close request already led to dialogFinished(), the entry is gone and this call
        // returns early.
        dialogFinished(id, -1, QString());
    }
}

void OverlayService::dialogFinished(int id, int button, const QString& text) {
    auto onClosed = _dialogs.take(id);
    if (!onClosed) {
        return;  // closed already
    }
    onClosed(DialogResult{button, text});
    emit dialogClosed(id, button, text);
}

void OverlayService::openSheet(QObject* component, int height) {
    emit sheetRequested(component, height);
}

void OverlayService::closeSheet() {
    emit sheetCloseRequested();
}

void OverlayService::changeBusy(int delta) {
    const bool was = busy();
    _busyCount = std::max(0, _busyCount + delta);
    // Only a change between zero and non-zero is announced: going from 2 holders to 1 leaves the
    // overlay up and emits nothing.
    if (was != busy()) {
        emit busyChanged();
    }
}

OverlayService::BusyGuard::BusyGuard(OverlayService* service) : _service(service) {
    _service->changeBusy(1);
}

OverlayService::BusyGuard::BusyGuard(BusyGuard&& other) noexcept : _service(other._service) {
    // The moved-from guard forgets the service, or its destructor would lower the count a second
    // time for one hold.
    other._service = nullptr;
}

OverlayService::BusyGuard& OverlayService::BusyGuard::operator=(BusyGuard&& other) noexcept {
    if (this != &other) {
        // Ends the hold this guard already has; overwriting the pointer without that would leave
        // the count raised for good.
        release();
        _service = other._service;
        other._service = nullptr;
    }
    return *this;
}

OverlayService::BusyGuard::~BusyGuard() {
    release();
}

void OverlayService::BusyGuard::release() {
    if (_service) {
        _service->changeBusy(-1);
        _service = nullptr;
    }
}

#include "overlay_service.moc"
