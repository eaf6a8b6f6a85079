#include "app/pages/proxys/proxys_page.h"

#include "app/component/overlay_service.h"
#include "app/exceptions/error_text.h"
#include "app/pages/proxys/proxys_controller.h"
#include "app/source/request_task.h"
#include "app/utils/console.h"
#include "app/utils/delay_processor.h"

#include <QCoreApplication>

namespace {

constexpr int kSortSheetHeight = 150;

}  // namespace

namespace ProxyDelayText {

QString text(const ProxyRow& row) {
    if (row.testing) {
        return QStringLiteral("...");
    }
    if (row.show.delay < 0) {
        return {};
    }
    if (row.show.delay == 0) {
        return QCoreApplication::translate("ProxyDelayText", "超时");
    }
    return QString::number(DelayProcessor::processDelay(row.show.delay)) + QStringLiteral("ms");
}

// Takes its cases in the same order as text() and grades the same processed figure, so colour and
// number agree: 300 is good, 301 and 800 are fair, 801 is poor.
QString level(const ProxyRow& row) {
    if (row.testing) {
        return QStringLiteral("testing");
    }
    if (row.show.delay < 0) {
        return QStringLiteral("none");
    }
    if (row.show.delay == 0) {
        return QStringLiteral("failed");
    }
    const qint64 shown = DelayProcessor::processDelay(row.show.delay);
    if (shown <= 300) {
        return QStringLiteral("good");
    }
    return shown <= 800 ? QStringLiteral("fair") : QStringLiteral("poor");
}

}  // namespace ProxyDelayText

ProxyRowsModel::ProxyRowsModel(QObject* parent)
    : KeyedListModel<ProxyRow>(
          {{"name", [](const ProxyRow& r) { return QVariant(r.show.name); }},
           {"subTitle", [](const ProxyRow& r) { return QVariant(r.show.subTitle); }},
           {"delay", [](const ProxyRow& r) { return QVariant(r.show.delay); }},
           {"delayText", [](const ProxyRow& r) { return QVariant(ProxyDelayText::text(r)); }},
           {"delayLevel", [](const ProxyRow& r) { return QVariant(ProxyDelayText::level(r)); }},
           {"selected", [](const ProxyRow& r) { return QVariant(r.selected); }},
           {"testing", [](const ProxyRow& r) { return QVariant(r.testing); }}},
          [](const ProxyRow& r) { return r.show.name; }, parent) {}

ProxyTabsModel::ProxyTabsModel(QObject* parent)
    : KeyedListModel<ProxyTab>(
          {{"name", [](const ProxyTab& t) { return QVariant(t.name); }},
           {"now", [](const ProxyTab& t) { return QVariant(t.now); }},
           {"type", [](const ProxyTab& t) { return QVariant(t.type); }},
           {"rows", [](const ProxyTab& t) { return QVariant::fromValue<QObject*>(t.rows); }}},
          [](const ProxyTab& t) { return t.name; }, parent) {}

ProxysPageState::ProxysPageState(QObject* parent)
    : PageState(parent), _tabs(new ProxyTabsModel(this)) {}

ProxysPageState::~ProxysPageState() = default;

KeyedListModelBase* ProxysPageState::tabs() const {
    return _tabs;
}

int ProxysPageState::sortType() const {
    // Falls back to Default while there is no controller or its model is gone, so QML can read the
    // property before attached() has run.
    return _controller && _controller->model() ? static_cast<int>(_controller->model()->sortType())
                                               : static_cast<int>(SortType::Default);
}

QStringList ProxysPageState::sortNames() const {
    return showNameList();
}

void ProxysPageState::attached() {
    // A new controller for this screen, owned by its state.
    _controller = container()->get<ProxysController>(this);
    if (!_controller || !_controller->model()) {
        qWarning("ProxysPageState: the proxies module is not in scope");
        return;
    }
    // Connected before initState starts, so no change it makes to the model is missed.
    connect(_controller->model(), &ProxysModelBase::changed, this, &ProxysPageState::refresh);
    // Draws what the model already holds, without waiting for the load.
    refresh(ProxysModelBase::Groups | ProxysModelBase::Sort);
    emit sortTypeChanged();
    detachTask(_controller->initState(), QStringLiteral("loading the proxy groups"));
}

void ProxysPageState::refresh(ProxysModelBase::Fields fields) {
    const ProxysModel* model = _controller ? _controller->model() : nullptr;
    if (!model) {
        return;
    }
    if (fields & ProxysModelBase::Sort) {
        emit sortTypeChanged();
    }
    // Names whose row may look different now: entries that changed and tests that began or
    // ended. Only groups with such a member (or changed themselves) are rebuilt.
    QSet<QString> touched;
    if (fields & ProxysModelBase::ProxiesMap) {
        const QHash<QString, ProxyEntry>& map = model->proxiesMap();
        // A name is touched when it is new or its entry differs from the one last drawn; the
        // second loop adds names that vanished.
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            const auto before = _shownMap.constFind(it.key());
            if (before == _shownMap.cend() || !(*before == it.value())) {
                touched.insert(it.key());
            }
        }
        for (auto it = _shownMap.cbegin(); it != _shownMap.cend(); ++it) {
            if (!map.contains(it.key())) {
                touched.insert(it.key());
            }
        }
        // QHash shares its data until one side is written, so this copy is cheap and still keeps
        // the old state when the model changes later.
        _shownMap = map;
    }
    if (fields & ProxysModelBase::Testing) {
        const QSet<QString>& testing = model->testing();
        // The two differences give the names whose state flipped: with A and B shown as testing
        // and B and C testing now, A and C are touched and B is left alone.
        touched.unite(QSet<QString>(testing).subtract(_shownTesting));
        touched.unite(QSet<QString>(_shownTesting).subtract(testing));
        _shownTesting = testing;
    }
    // A new sort order can move rows in every group although no group or entry changed.
    const bool all = fields & ProxysModelBase::Sort;

    QList<ProxyTab> tabs;
    QHash<QString, Group> shown;
    tabs.reserve(model->groups().size());
    for (const Group& group : model->groups()) {
        if (shown.contains(group.name)) {
            continue;  // a name is one tab
        }
        // A reference into _rows: operator[] adds a null entry for a new group, and the assignment
        // below stores the model there. Later refreshes reuse that model, so the pointer held by
        // the tab stays valid.
        ProxyRowsModel*& rows = _rows[group.name];
        const bool fresh = rows == nullptr;
        if (fresh) {
            rows = new ProxyRowsModel(this);
        }
        const auto before = _shownGroups.constFind(group.name);
        // _shownGroups still describes the previous refresh here; it is replaced only at the end.
        bool rebuild = fresh || all || before == _shownGroups.cend() || !(*before == group);
        for (qsizetype i = 0; !rebuild && i < group.all.size(); ++i) {
            rebuild = touched.contains(group.all[i]);
        }
        if (rebuild) {
            const QList<ProxieShow> shows = _controller->getShowList(group);
            QList<ProxyRow> next;
            next.reserve(shows.size());
            for (const ProxieShow& show : shows) {
                next.append(
                    ProxyRow{show, show.name == group.now, model->testing().contains(show.name)});
            }
            // Rows are filled before the tabs are synced, so a new tab arrives with its rows in
            // place.
            rows->sync(std::move(next));
        }
        tabs.append(ProxyTab{group.name, group.now, displayValue(group.type), rows});
        shown.insert(group.name, group);
    }
    _tabs->sync(std::move(tabs));
    // Rows of groups that left go after the tabs that showed them.
    for (auto it = _rows.begin(); it != _rows.end();) {
        if (shown.contains(it.key())) {
            ++it;
            continue;
        }
        // Deletion waits for the event loop, so code further up the call stack can finish with the
        // model. Erasing the entry makes a group that returns later count as fresh.
        it.value()->deleteLater();
        it = _rows.erase(it);
    }
    _shownGroups = std::move(shown);
}

void ProxysPageState::testDelay(int index) {
    // The task can be dropped because handleTestDelay catches a failed test itself; testMember and
    // select hand theirs to detachTask.
    handleTestDelay(index);
}

QCoro::Task<> ProxysPageState::handleTestDelay(int index) {
    const ProxysModel* model = _controller ? _controller->model() : nullptr;
    if (!model || index < 0 || index >= model->groups().size()) {
        co_return;
    }
    QPointer<ProxysController> controller = _controller;
    OverlayService* overlay = this->overlay();
    // A local of the coroutine, so it lives across the co_await and is destroyed when the
    // coroutine ends, after success and failure alike.
    OverlayService::BusyGuard busy = overlay ? overlay->showBusy() : OverlayService::BusyGuard();
    try {
        // delayGroup takes the group by value, so a reload may replace the model's groups while
        // the test still uses its own copy.
        auto task = controller->delayGroup(model->groups().at(index));
        co_await std::move(task);
    } catch (...) {
        consoleLine(QStringLiteral("测延迟失败: ") +
                    errorMessage(std::current_exception(), QStringLiteral("unknown error")));
    }
}

void ProxysPageState::testMember(const QString& name) {
    if (_controller) {
        detachTask(_controller->delayProxy(name), QStringLiteral("testing ") + name);
    }
}

void ProxysPageState::select(const QString& group, const QString& name) {
    if (_controller) {
        // The selected mark is not moved here: it follows group.now once the controller's reload
        // reaches refresh.
        detachTask(_controller->select(group, name), QStringLiteral("choosing ") + name);
    }
}

void ProxysPageState::sortAction(QObject* sheet) {
    if (OverlayService* service = overlay()) {
        service->openSheet(sheet, kSortSheetHeight);
    }
}

void ProxysPageState::sort(int sortType) {
    // The bound relies on SortType's values running from 0 without gaps. A value out of range
    // sorts nothing, yet the sheet still closes.
    if (_controller && sortType >= 0 &&
        sortType < static_cast<int>(valueConstants<SortType>().size())) {
        _controller->sort(static_cast<SortType>(sortType));
    }
    if (OverlayService* service = overlay()) {
        service->closeSheet();
    }
}

// Compares with the previous report: moving from 0 to 40 hides the button, from 40 to 30 brings it
// back, and an equal position changes nothing.
void ProxysPageState::scrollListener(qreal position) {
    if (position > _lastScroll && _testButtonShown) {
        setTestButtonShown(false);
    } else if (position < _lastScroll && !_testButtonShown) {
        setTestButtonShown(true);
    }
    _lastScroll = position;
}

void ProxysPageState::setTestButtonShown(bool shown) {
    if (_testButtonShown == shown) {
        return;
    }
    _testButtonShown = shown;
    emit testButtonShownChanged();
}
