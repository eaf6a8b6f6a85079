/*
 * Starts one real core per process and drives a single screen of the program in a window, for the
 * screen tests. The core and its home directory are shared, so onRunningCore() clears what the
 * last test left there before a Screen is built from its options. A Screen gives its router a page
 * map, and open() navigates, builds the window and waits for the page. Snack bars and dialogs the
 * program asks for arrive as signals and are queued, and the waiting calls run the event loop
 * until such a queue or the item tree shows what they need.
 */
#include "screen_fixture.h"

#include "app/app_module.h"
#include "app/bean/config_bean.h"
#include "app/bean/json_mapping.h"
#include "app/component/overlay_service.h"
#include "app/pages/router.h"
#include "app/source/request.h"
#include "app/utils/constants.h"
#include "core_control.h"
#include "run_task.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QQmlComponent>
#include <QRandomGenerator>
#include <QSet>
#include <QTest>

#include <atomic>
#include <stdexcept>

using namespace std::chrono_literals;
using testsupport::runTask;
using testsupport::spinUntil;

namespace screentest {

namespace {

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The order matters: the home directory is set on both sides and config.yaml is on disk before the
// controller and the service start. The temporary directory is static because the core goes on
// using it until the process ends.
RunningCore startCore() {
    static QTemporaryDir home;
    if (!home.isValid()) {
        throw std::runtime_error("no temporary home directory");
    }
    RunningCore core;
    core.home = home.path();
    Constants::setHomeDir(core.home);
    CoreControl::init(QStringLiteral(CLASH_LIBRARY_PATH));
    if (!runTask(CoreControl::setHomeDir(core.home))) {
        throw std::runtime_error("the core refused its home directory");
    }
    if (!Config::fileExist()) {
        Config::defaultConfig().saveFile();
    }
    // The mixed port must not collide with anything on the test machine.
    QByteArray yaml = readFile(Config::filePath());
    // A plain text replacement: a file without exactly this text is written back unchanged.
    yaml.replace("mixed-port: 7890", "mixed-port: 0");
    QFile out(Config::filePath());
    if (!out.open(QIODevice::WriteOnly) || out.write(yaml) != yaml.size()) {
        throw std::runtime_error("cannot write config.yaml");
    }
    // Closing flushes the buffered bytes, so the core finds the whole file when it starts.
    out.close();
    // Up to five random ports from 10000 to 19998 are tried, as bounded(9999) gives 0 to 9998. A
    // start that throws and one that returns an empty address both count as a failed try.
    for (int attempt = 0; attempt < 5 && core.address.isEmpty(); ++attempt) {
        const int port = 10000 + static_cast<int>(QRandomGenerator::global()->bounded(9999));
        try {
            core.address =
                runTask(CoreControl::startRust(QStringLiteral("127.0.0.1:%1").arg(port)));
        } catch (const std::exception&) {
            core.address.clear();
        }
    }
    if (core.address.isEmpty()) {
        throw std::runtime_error("the core's controller did not start");
    }
    Constants::setRustAddr(core.address);
    runTask(CoreControl::startService());
    return core;
}

// Walks both the QObject children and the visual child items, since a Qt Quick item may be shown
// under one parent and owned by another. The seen set stops an object reached by both ways from
// being listed twice. A parent comes before its descendants in found.
void collect(QObject* object, const QString& name, QList<QObject*>& found, QSet<QObject*>& seen) {
    if (!object || seen.contains(object)) {
        return;
    }
    seen.insert(object);
    if (object->objectName() == name) {
        found.append(object);
    }
    for (QObject* child : object->children()) {
        collect(child, name, found, seen);
    }
    if (auto* item = qobject_cast<QQuickItem*>(object)) {
        for (QQuickItem* child : item->childItems()) {
            collect(child, name, found, seen);
        }
    }
}

}  // namespace

// The static local makes the start happen once. If startCore() throws, nothing is stored and the
// next call tries again.
const RunningCore& runningCore() {
    static const RunningCore core = startCore();
    return core;
}

// Asking for the home starts the core if it is not running yet. The config.yaml that startCore()
// prepared stays, and a file that is already absent is no error.
void resetHome() {
    const QString home = runningCore().home;
    QDir(home + QStringLiteral("/profiles")).removeRecursively();
    QFile::remove(home + QStringLiteral("/lumora.json"));
    QFile::remove(home + QStringLiteral("/Country.mmdb"));
    QFile::remove(home + QStringLiteral("/preferences.ini"));
}

testsupport::TestContainer::Options onRunningCore() {
    resetHome();
    testsupport::TestContainer::Options options;
    options.controllerAddress = runningCore().address;
    options.homeDir = runningCore().home;
    return options;
}

// --- LocalService ---

namespace {
testsupport::DevService::Options anyPortAsConfigured() {
    testsupport::DevService::Options options;
    options.port = 0;
    options.updateVersion.reset();
    return options;
}
}  // namespace

LocalService::LocalService()
#ifdef ORVANE_DEVSERVICE_EXE
    : _service(QStringLiteral(ORVANE_DEVSERVICE_EXE), QStringLiteral(ORVANE_SOURCE_DIR),
               anyPortAsConfigured()) {
    // A failed start is kept as text rather than thrown, so a test can assert on base() and print
    // errors().
    _startError = _service.start();
}
#else
    : _service(QString(), QString()) {
    _startError = QStringLiteral("the development service is not built");
}
#endif

// Two requests: the registration answers with auth_data, which goes unchanged into the
// Authorization header of the second, whose subscribe_url is returned. A reply lacking either
// value throws.
QString LocalService::subscriptionFor(const QString& email) {
    HttpClient http;
    HttpSettings plain;
    JsonObject body;
    body["email"] = JsonMapping::writeText(email);
    body["password"] = "secret-123";
    body["imei"] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    const HttpResponse signedUp = runTask(
        http.send(plain, "POST", QUrl(base() + QStringLiteral("/api/v1/passport/auth/register")),
                  JsonMapping::dumpCompact(body)));
    const Json reply = JsonMapping::parse(signedUp.body);
    const Json* data = JsonMapping::member(reply, "data");
    const Json* auth = data ? JsonMapping::member(*data, "auth_data") : nullptr;
    if (!auth) {
        throw std::runtime_error("the service did not register the account");
    }
    HttpSettings withAuth;
    withAuth.headers = {{"Authorization", JsonMapping::readText(*auth).toUtf8()}};
    const HttpResponse info = runTask(
        http.send(withAuth, "GET", QUrl(base() + QStringLiteral("/api/v1/user/getSubscribe"))));
    const Json subscription = JsonMapping::parse(info.body);
    const Json* subData = JsonMapping::member(subscription, "data");
    const Json* url = subData ? JsonMapping::member(*subData, "subscribe_url") : nullptr;
    if (!url) {
        throw std::runtime_error("the service gave no subscription");
    }
    return JsonMapping::readText(*url);
}

// --- OpenedUrls ---

OpenedUrls::OpenedUrls() {
    // Qt calls the handler by its name, so open() must remain a slot. Handlers are process-wide: a
    // second instance would take over the addresses from the first.
    QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open");
}

OpenedUrls::~OpenedUrls() {
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
}

// --- Screen ---

Screen::Screen(testsupport::TestContainer::Options options) : _program(std::move(options)) {
    _engine.addImportPath(QStringLiteral("qrc:/"));
    // The engine gets the program's modules before open() creates the first component on it.
    _program.container().attachTo(_engine);
    const QString pages = QStringLiteral("qrc:/Orvane/app/pages/");
    _pages = {
        {QStringLiteral("InitPage"), QUrl(QStringLiteral("qrc:/screentest/FrameStub.qml"))},
        {QStringLiteral("IndexDesktopPage"), QUrl(QStringLiteral("qrc:/screentest/FrameStub.qml"))},
        {QStringLiteral("LoginPage"), QUrl(QStringLiteral("qrc:/screentest/LoginStub.qml"))},
        {QStringLiteral("HomePage"), QUrl(pages + QStringLiteral("home/HomePage.qml"))},
        {QStringLiteral("ProfilesPage"), QUrl(pages + QStringLiteral("profiles/ProfilesPage.qml"))},
        {QStringLiteral("SettingsPage"), QUrl(pages + QStringLiteral("settings/SettingsPage.qml"))},
    };
    // The router knows its pages before the first navigate(). Start, frame and login pages are
    // stubs here, while home, profiles and settings are the program's own.
    _program.get<Router>()->setPageSources(_pages);
    OverlayService* overlay = _program.get<OverlayService>();
    // Texts and ids are appended together, so the last id belongs to the last text.
    connect(overlay, &OverlayService::snackBarRequested, this,
            [this](int id, const QString& text, const QString&, int) {
                _snacks.append(text);
                _snackIds.append(id);
            });
    connect(overlay, &OverlayService::dialogRequested, this,
            [this](int id, const QVariantMap& spec) {
                _dialogs.append({id, spec});
            });
}

Screen::~Screen() {
    // The window goes first, while the engine and the program its QML objects use still exist; the
    // members are destroyed after this body. A screen that was never opened has a null pointer
    // here, which delete accepts.
    delete _window;
}

void Screen::usePage(const QString& page, const QUrl& source) {
    // The whole map is handed to the router again, so a call before open() decides what that
    // navigation shows.
    _pages.insert(page, source.isEmpty() ? pageSources().value(page) : source);
    _program.get<Router>()->setPageSources(_pages);
}

bool Screen::open(const QString& path, const QString& pageName, int width, int height) {
    Router* router = _program.get<Router>();
    // Navigation comes before the window is created, so a new window starts on the wanted path.
    // Later calls reuse the window.
    router->navigate(path);
    if (!_window) {
        QQmlComponent component(&_engine,
                                QUrl(QStringLiteral("qrc:/screentest/ScreenHarness.qml")));
        QObject* root = component.create();
        _window = qobject_cast<QQuickWindow*>(root);
        if (!_window) {
            qWarning().noquote() << component.errorString();
            delete root;
            return false;
        }
    }
    resize(width, height);
    // Cleared after the resize, which runs the event loop: snack bars raised until then are
    // dropped, those raised while waiting for the page are kept. Queued dialogs are not touched.
    _snacks.clear();
    _snackIds.clear();
    return spinUntil([&] { return find(pageName) != nullptr; }, 10s) &&
           QTest::qWaitForWindowExposed(_window);
}

void Screen::resize(int width, int height) {
    _window->resize(width, height);
    // A window that does not reach the size within two seconds is not reported; the call just goes
    // on. The pause after it lets the layout follow.
    spinUntil([&] { return _window->width() == width && _window->height() == height; }, 2s);
    QTest::qWait(50);
}

QObject* Screen::find(const QString& name) const {
    if (!_window) {
        return nullptr;
    }
    QList<QObject*> found;
    QSet<QObject*> seen;
    collect(_window, name, found, seen);
    // Popups are drawn beneath the content item, so the walk covers it too. Sharing the seen set
    // with the walk above prevents duplicates.
    collect(_window->contentItem(), name, found, seen);
    return found.isEmpty() ? nullptr : found.first();
}

QList<QQuickItem*> Screen::findVisible(const QString& name) const {
    QList<QObject*> found;
    QSet<QObject*> seen;
    if (_window) {
        collect(_window, name, found, seen);
        collect(_window->contentItem(), name, found, seen);
    }
    QList<QQuickItem*> items;
    for (QObject* object : found) {
        auto* item = qobject_cast<QQuickItem*>(object);
        // isVisible() also takes hidden ancestors into account, and named objects that are not
        // items are left out.
        if (item && item->isVisible()) {
            items.append(item);
        }
    }
    return items;
}

int Screen::framesDrawnIn(std::chrono::milliseconds period) {
    // Shared with the render thread, which may still be inside the slot when this returns.
    const auto frames = std::make_shared<std::atomic<int>>(0);
    // The direct connection counts on the thread that swaps the frame instead of queueing to this
    // one.
    const QMetaObject::Connection counting = connect(
        _window, &QQuickWindow::frameSwapped, this, [frames] { ++*frames; }, Qt::DirectConnection);
    testsupport::spin(period);
    disconnect(counting);
    return frames->load();
}

void Screen::click(QQuickItem* item) {
    if (!item) {
        ADD_FAILURE() << "no item to click";
        return;
    }
    // An item of 100 by 40 is hit at its own point (50, 20), mapped to window coordinates.
    // Whatever lies on top there receives the click.
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(_window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
}

void Screen::press(QObject* button) {
    if (!button) {
        ADD_FAILURE() << "no button to press";
        return;
    }
    // Emits the signal by name, so neither position, visibility nor the enabled state plays a
    // part.
    QMetaObject::invokeMethod(button, "clicked");
}

void Screen::clearSnacks() {
    _snacks.clear();
    _snackIds.clear();
}

bool Screen::waitForSnack(const QString& text, int timeoutMs) {
    // A snack bar already in the list satisfies this at once; call clearSnacks() first when the
    // same text is expected again.
    return spinUntil([&] { return _snacks.contains(text); }, std::chrono::milliseconds(timeoutMs));
}

void Screen::pressSnackAction() {
    if (_snackIds.isEmpty()) {
        ADD_FAILURE() << "no snack bar";
        return;
    }
    _program.get<OverlayService>()->triggerSnackBarAction(_snackIds.last());
}

void Screen::closeSnack() {
    if (!_snackIds.isEmpty()) {
        _program.get<OverlayService>()->snackBarClosed(_snackIds.last());
    }
}

QString Screen::answerDialog(int button, const std::optional<QString>& text, QString* message) {
    if (!spinUntil([&] { return !_dialogs.isEmpty(); }, 10s)) {
        return {};
    }
    // The oldest request is answered first, so several dialogs are handled in the order they were
    // asked for.
    const auto [id, spec] = _dialogs.takeFirst();
    if (message) {
        *message = spec.value(QStringLiteral("text")).toString();
    }
    // The dialog the overlay drew for it: fill its field and press the button as a user does.
    QObject* dialog = nullptr;
    spinUntil([&] {
        QList<QObject*> found;
        QSet<QObject*> seen;
        collect(_window, QStringLiteral("overlayDialog"), found, seen);
        for (QObject* candidate : found) {
            // Matched by id, because a dialog answered earlier may still be in the tree while it
            // closes.
            if (candidate->property("dialogId").toInt() == id) {
                dialog = candidate;
            }
        }
        return dialog != nullptr;
    });
    if (!dialog) {
        ADD_FAILURE() << "the overlay drew no dialog";
        return {};
    }
    QList<QObject*> fields;
    QSet<QObject*> seenFields;
    collect(dialog, QStringLiteral("dialogField"), fields, seenFields);
    if (text && !fields.isEmpty()) {
        fields.first()->setProperty("text", *text);
    }
    QList<QObject*> buttons;
    QSet<QObject*> seenButtons;
    collect(dialog, QStringLiteral("dialogButton%1").arg(button), buttons, seenButtons);
    if (buttons.isEmpty()) {
        ADD_FAILURE() << "the dialog has no button " << button;
        return {};
    }
    // Read only after the field was filled, since the text may be what enables the button.
    if (!buttons.first()->property("enabled").toBool()) {
        // An empty field cannot be confirmed: the press does nothing, the dialog stays open
        // for the next answer.
        _dialogs.prepend({id, spec});
        return spec.value(QStringLiteral("title")).toString();
    }
    // Pressed, the dialog closes once its exit transition has run; until then it takes the
    // window's clicks.
    OverlayService* overlay = _program.get<OverlayService>();
    // Counted before the press: with two dialogs open, the wait ends when one is left.
    const int open = overlay->openDialogCount();
    press(buttons.first());
    spinUntil([&] { return overlay->openDialogCount() < open; }, 5s);
    return spec.value(QStringLiteral("title")).toString();
}

QString Screen::screenshot(const QString& fileName) {
    QDir().mkpath(QStringLiteral(ORVANE_SCREENSHOT_DIR));
    const QString path = QDir(QStringLiteral(ORVANE_SCREENSHOT_DIR)).filePath(fileName);
    QTest::qWait(300);  // transitions of popups and the busy indicator
    const QImage image = _window->grabWindow();
    image.save(path);
    return path;
}

}  // namespace screentest
