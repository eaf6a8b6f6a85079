// Runs the program's own start-up and screens, then acts as a user would: clicks and key presses
// delivered to the window. Used by the end-to-end test and the start-up benchmark.
//
//   orvane_e2e_driver shots DIR            pictures of the sign-in and registration screens
//   orvane_e2e_driver register EMAIL PASS [DIR]  registers through the screen, waits for "/tab"
//                                          (and pictures the main window into DIR)
//   orvane_e2e_driver signed-in            expects start-up to go straight to "/tab"
//   orvane_e2e_driver startup              prints "shown MS" once the sign-in screen is on screen
//   orvane_e2e_driver connect EMAIL PASS DIR  registers, pictures the update notice, waits for the
//                                          automatic import, then fetches a body through the
//                                          core's mixed port with curl while the side menu shows
//                                          the speed (main window pictured mid-transfer)
//   orvane_e2e_driver home EMAIL PASS DIR  registers, waits for the automatic import, pictures the
//                                          home screen, connects with its button, fetches a body
//                                          with curl through the proxy the desktop settings name,
//                                          pictures it connected, disconnects
//   orvane_e2e_driver hold EMAIL PASS      registers, connects, says "connected" and waits to be
//                                          killed
//   orvane_e2e_driver restart              says which proxy the desktop had when the first screen
//                                          (sign-in or main window) showed
//   orvane_e2e_driver quiet tray|window   a start from the login entry of a signed-in user: with
//                                          "tray" the window stays hidden and the tray's menu
//                                          shows it; with "window" (no tray) it shows at once
//   orvane_e2e_driver link PROGRAM URL NAME EMAIL  signed in (else registered as EMAIL): a second
//   start of PROGRAM hands over an
//                                          install link for URL; the import is confirmed and the
//                                          profile checked in lumora.json and on the profiles
//                                          screen
//
// Every line the driver prints itself starts with "e2e: "; exit status 0 means the run held.
#include "app/app_module.h"
#include "app/app_startup.h"
#include "app/bean/profile_base_bean.h"
#include "app/component/overlay_service.h"
#include "app/component/window_manager.h"
#include "app/pages/index/tray_controller.h"
#include "app/pages/router.h"
#include "app/platform/autostart.h"
#include "app/platform/single_instance.h"
#include "app/source/app_config.h"
#include "app/source/auth_manager.h"
#include "app/source/request.h"

#include <qcoro/qcorotask.h>
#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <functional>

namespace {

QElapsedTimer sinceStart;
ModuleContainer* program = nullptr;  // the running program's container, set in main
QStringList qmlErrors;               // a screen that fails to load is a failed run
QtMessageHandler defaultHandler = nullptr;

void recordQmlErrors(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type != QtDebugMsg && type != QtInfoMsg &&
        (message.startsWith(QLatin1String("qrc:/")) ||
         message.contains(QStringLiteral("页面加载失败")))) {
        qmlErrors << message;
    }
    defaultHandler(type, context, message);
}

void say(const QString& line) {
    std::fprintf(stdout, "e2e: %s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

[[noreturn]] void fail(const QString& why) {
    say(QStringLiteral("FAILED ") + why);
    std::fflush(stdout);
    std::_Exit(1);
}

// Runs the event loop until `done` holds or `ms` pass.
bool waitFor(const std::function<bool()>& done, int ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms) {
            return false;
        }
        QTest::qWait(20);
    }
    return true;
}

QQuickWindow* appWindow() {
    return qobject_cast<QQuickWindow*>(program->require<WindowManager>()->window());
}

QString currentPath() {
    return program->require<Router>()->currentPath();
}

void collectNamed(QQuickItem* item, const QString& name, QList<QQuickItem*>& out) {
    if (item->objectName() == name) {
        out << item;
    }
    for (QQuickItem* child : item->childItems()) {
        collectNamed(child, name, out);
    }
}

// The visible item named `name` on the screen (lower pages of a stack are hidden); the last one
// in the visual tree is the one on top.
QQuickItem* visibleItem(const QString& name) {
    QQuickWindow* window = appWindow();
    if (!window) {
        return nullptr;
    }
    QList<QQuickItem*> items;
    collectNamed(window->contentItem(), name, items);
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        QQuickItem* item = *it;
        if (item->isVisible() && item->width() > 0 && item->height() > 0 && item->isEnabled()) {
            return item;
        }
    }
    return nullptr;
}

// The named items on screen, for a failure's message.
void listNamed(QQuickItem* item, QStringList& out) {
    if (!item->isVisible()) {
        return;
    }
    if (!item->objectName().isEmpty()) {
        out << QStringLiteral("%1(%2x%3%4)")
                   .arg(item->objectName())
                   .arg(item->width())
                   .arg(item->height())
                   .arg(item->isEnabled() ? QString() : QStringLiteral(" disabled"));
    }
    for (QQuickItem* child : item->childItems()) {
        listNamed(child, out);
    }
}

QQuickItem* needItem(const QString& name) {
    QQuickItem* item = nullptr;
    if (!waitFor([&] { return (item = visibleItem(name)) != nullptr; }, 5000)) {
        QStringList named;
        if (QQuickWindow* window = appWindow()) {
            listNamed(window->contentItem(), named);
        }
        fail(QStringLiteral("no visible \"%1\" on %2; shown: %3")
                 .arg(name, currentPath(), named.join(QLatin1Char(' '))));
    }
    return item;
}

void click(const QString& name) {
    QQuickItem* item = needItem(name);
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(appWindow(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
}

void type(const QString& field, const QString& text) {
    click(field);
    if (!waitFor([&] { return needItem(field)->hasActiveFocus(); }, 2000)) {
        fail(QStringLiteral("field \"%1\" takes no focus").arg(field));
    }
    for (const QChar c : text) {
        QTest::keyClick(appWindow(), c.toLatin1());
    }
    if (needItem(field)->property("text").toString() != text) {
        fail(QStringLiteral("field \"%1\" reads \"%2\"")
                 .arg(field, needItem(field)->property("text").toString()));
    }
}

// Waits for `path`, then for the window to show a frame of it (transitions settled).
void waitForScreen(const QString& path, int ms) {
    if (!waitFor([&] { return currentPath() == path; }, ms)) {
        fail(QStringLiteral("never reached %1 (at \"%2\")").arg(path, currentPath()));
    }
    QQuickWindow* window = appWindow();
    if (!window || !waitFor([&] { return window->isExposed(); }, 5000)) {
        fail(QStringLiteral("the window never showed"));
    }
}

void settle() {
    QTest::qWait(600);
}

void takePicture(const QString& dir, const QString& name) {
    const QImage picture = appWindow()->grabWindow();
    const QString file = QDir(dir).filePath(name);
    if (picture.isNull() || !picture.save(file)) {
        fail(QStringLiteral("could not save ") + file);
    }
    say(QStringLiteral("saved ") + file);
}

QStringList snackTexts;  // every snack bar shown, in order

// Waits for a task of the program, running the event loop meanwhile.
template <class T>
T awaitTask(QCoro::Task<T> task, int ms) {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    auto runner = [](QCoro::Task<T> t, std::optional<T>& v, std::exception_ptr& e,
                     bool& d) -> QCoro::Task<> {
        try {
            v.emplace(co_await std::move(t));
        } catch (...) {
            e = std::current_exception();
        }
        d = true;
    }(std::move(task), value, error, done);
    if (!waitFor([&] { return done; }, ms)) {
        fail(QStringLiteral("a request of the program did not finish"));
    }
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            fail(QStringLiteral("a request of the program failed: ") + QString::fromUtf8(e.what()));
        }
    }
    return *value;
}

void waitForSnack(const QString& text, int ms) {
    if (!waitFor([&] { return snackTexts.contains(text); }, ms)) {
        fail(QStringLiteral("no snack bar \"%1\" (shown: %2)")
                 .arg(text, snackTexts.join(QStringLiteral(" | "))));
    }
}

QString textOf(const QString& name) {
    QQuickItem* item = visibleItem(name);
    return item ? item->property("text").toString() : QString();
}

// A dialog whose text contains `text` on screen (dialogs are popups: their items are found, not
// the dialog itself).
void waitForDialog(const QString& text, int ms) {
    if (!waitFor([&] { return textOf(QStringLiteral("dialogText")).contains(text); }, ms)) {
        fail(QStringLiteral("no dialog saying \"%1\"").arg(text));
    }
}

// Serves one body of `size` pseudo-random bytes to every GET, at full speed.
class Origin : public QObject {
public:
    explicit Origin(qsizetype size) {
        body.resize(size);
        QRandomGenerator generator(7);
        generator.fillRange(reinterpret_cast<quint32*>(body.data()), size / 4);
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    if (!socket->readAll().contains("\r\n\r\n")) {
                        return;
                    }
                    socket->write(
                        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                        "Connection: close\r\nContent-Length: " +
                        QByteArray::number(body.size()) + "\r\n\r\n");
                    socket->write(body);
                    socket->disconnectFromHost();
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    QByteArray body;
    QTcpServer server;
};

// True when some visible text on screen contains `text`.
bool showsText(QQuickItem* item, const QString& text) {
    if (!item->isVisible()) {
        return false;
    }
    const QVariant value = item->property("text");
    if (value.isValid() && value.toString().contains(text)) {
        return true;
    }
    for (QQuickItem* child : item->childItems()) {
        if (showsText(child, text)) {
            return true;
        }
    }
    return false;
}

void registerThroughScreen(const QString& email, const QString& password) {
    waitForScreen(QStringLiteral("/auth/login"), 30000);
    click(QStringLiteral("linkButton"));
    waitForScreen(QStringLiteral("/auth/register"), 5000);
    settle();
    type(QStringLiteral("账号"), email);
    type(QStringLiteral("密码"), password);
    type(QStringLiteral("确认密码"), password);
    click(QStringLiteral("mainButton"));
    if (!waitFor([] { return currentPath().startsWith(QLatin1String("/tab")); }, 30000)) {
        fail(QStringLiteral("registration did not open the main window (at \"%1\")")
                 .arg(currentPath()));
    }
    waitForScreen(QStringLiteral("/tab/home"), 5000);
}

// The file curl wrote holds `sent`, byte for byte (compared by SHA-256, which is printed).
void expectSameBody(const QString& file, const QByteArray& sent) {
    QFile received(file);
    if (!received.open(QIODevice::ReadOnly)) {
        fail(QStringLiteral("curl wrote nothing"));
    }
    const QByteArray got = QCryptographicHash::hash(received.readAll(), QCryptographicHash::Sha256);
    const QByteArray want = QCryptographicHash::hash(sent, QCryptographicHash::Sha256);
    say(QStringLiteral("checksum %1 %2")
            .arg(QString::fromLatin1(got.toHex()),
                 got == want ? QStringLiteral("matches") : QStringLiteral("DIFFERS")));
    if (got != want) {
        fail(QStringLiteral("the body arrived changed"));
    }
}

// Waits for the automatic import of the new user's subscription, and until the selected profile
// reaches the core: its group answers on the controller.
void waitForImport() {
    waitForSnack(QStringLiteral("自动导入用户订阅成功并已激活（直连下载）"), 30000);
    Request* request = program->require<Request>();
    if (!waitFor(
            [&] {
                const Proxies proxies = awaitTask(request->getProxies(), 5000);
                return proxies.proxies.contains(QStringLiteral("Proxy"));
            },
            15000)) {
        fail(QStringLiteral("the core never loaded the imported profile"));
    }
}

void connectFlow(const QStringList& args) {
    const QString dir = args.value(4);
    registerThroughScreen(args.value(2), args.value(3));
    // The cloud names a newer version: the notice comes up by itself.
    waitForDialog(QStringLiteral("更新公告"), 15000);
    settle();
    takePicture(dir, QStringLiteral("update-dialog.png"));
    click(QStringLiteral("dialogButton0"));  // 稍后
    waitForImport();
    AppConfig* app = program->require<AppConfig>();
    say(QStringLiteral("selected ") + app->selectedFileText());
    Request* request = program->require<Request>();
    const std::optional<Config> config = awaitTask(request->getConfigs(), 5000);
    const qint64 port = config && config->mixedPort ? *config->mixedPort : 0;
    if (port <= 0) {
        fail(QStringLiteral("the core serves no mixed port"));
    }
    say(QStringLiteral("mixed port %1").arg(port));

    // Which way the connections go, as the core reports them.
    QStringList chains;
    auto stream = request->connections();
    QObject guard;
    stream->listen(&guard, [&chains](std::optional<Snapshot> snapshot) {
        if (!snapshot) {
            return;
        }
        for (const Connection& c : snapshot->connections) {
            chains << c.chains.join(QStringLiteral(" > "));
        }
    });

    Origin origin(40 * 1024 * 1024);
    QTemporaryDir temp;
    const QString out = temp.filePath(QStringLiteral("body"));
    QProcess curl;
    curl.setProcessChannelMode(QProcess::ForwardedChannels);
    curl.start(QStringLiteral("curl"),
               {QStringLiteral("-sS"), QStringLiteral("--max-time"), QStringLiteral("60"),
                QStringLiteral("--limit-rate"), QStringLiteral("4M"), QStringLiteral("--proxy"),
                QStringLiteral("http://127.0.0.1:%1").arg(port), QStringLiteral("-o"), out,
                QStringLiteral("http://127.0.0.1:%1/blob").arg(origin.server.serverPort())});
    QString busiest;
    bool pictured = false;
    while (curl.state() != QProcess::NotRunning) {
        QTest::qWait(200);
        const QString speed = textOf(QStringLiteral("speedLabel"));
        if (!speed.contains(QStringLiteral("↓ 0.0 Byte/s")) && !speed.isEmpty()) {
            busiest = speed;
            if (!pictured) {
                QTest::qWait(6000);  // a few seconds of graph
                takePicture(dir, QStringLiteral("main-window-traffic.png"));
                pictured = true;
            }
        }
    }
    if (curl.exitStatus() != QProcess::NormalExit || curl.exitCode() != 0) {
        fail(QStringLiteral("curl through the mixed port failed (%1)").arg(curl.exitCode()));
    }
    expectSameBody(out, origin.body);
    if (busiest.isEmpty()) {
        fail(QStringLiteral("the side menu never showed a download speed"));
    }
    say(QStringLiteral("speed shown: ") +
        QString(busiest).replace(QLatin1Char('\n'), QLatin1Char(' ')));
    chains.removeDuplicates();
    say(QStringLiteral("chains: ") + chains.join(QStringLiteral(" | ")));
    if (!pictured) {
        fail(QStringLiteral("no picture of the main window during the transfer"));
    }
}

// The desktop's proxy as GNOME's settings hold it: "mode host:port" of the HTTP proxy.
QString desktopProxy() {
    auto get = [](const QString& schema, const QString& key) {
        QProcess gsettings;
        gsettings.start(QStringLiteral("gsettings"), {QStringLiteral("get"), schema, key});
        gsettings.waitForFinished(10000);
        return QString::fromUtf8(gsettings.readAllStandardOutput())
            .trimmed()
            .remove(QLatin1Char('\''));
    };
    return QStringLiteral("%1 %2:%3")
        .arg(get(QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode")),
             get(QStringLiteral("org.gnome.system.proxy.http"), QStringLiteral("host")),
             get(QStringLiteral("org.gnome.system.proxy.http"), QStringLiteral("port")));
}

// Registers, dismisses the update notice when the cloud offers one, and waits until the
// automatically imported subscription is loaded by the core.
void registerAndImport(const QString& email, const QString& password) {
    registerThroughScreen(email, password);
    if (waitFor(
            [] {
                return textOf(QStringLiteral("dialogText")).contains(QStringLiteral("更新公告"));
            },
            10000)) {
        settle();
        click(QStringLiteral("dialogButton0"));  // 稍后
    }
    waitForImport();
}

// Clicks the home screen's control and waits for the status text `done`.
void toggleConnection(const QString& button, const QString& busy, const QString& done) {
    // A dialog on its way out still takes the clicks meant for the screen below.
    if (!waitFor([] { return visibleItem(QStringLiteral("dialogText")) == nullptr; }, 5000)) {
        fail(QStringLiteral("a dialog stays open: ") + textOf(QStringLiteral("dialogText")));
    }
    settle();
    click(button);
    if (!waitFor([&] { return textOf(QStringLiteral("statusText")) == busy; }, 2000)) {
        fail(QStringLiteral("no busy text \"%1\" (status \"%2\")")
                 .arg(busy, textOf(QStringLiteral("statusText"))));
    }
    if (!waitFor([&] { return textOf(QStringLiteral("statusText")) == done; }, 15000)) {
        fail(
            QStringLiteral("status stays \"%1\"; snack bars: %2")
                .arg(textOf(QStringLiteral("statusText")), snackTexts.join(QStringLiteral(" | "))));
    }
    settle();
}

void homeFlow(const QStringList& args) {
    const QString dir = args.value(4);
    say(QStringLiteral("desktop proxy before: ") + desktopProxy());
    registerAndImport(args.value(2), args.value(3));
    needItem(QStringLiteral("onButton"));
    settle();
    takePicture(dir, QStringLiteral("home-disconnected.png"));

    toggleConnection(QStringLiteral("onButton"), QStringLiteral("正在连接VPN..."),
                     QStringLiteral("VPN已成功连接"));
    const QString connected = desktopProxy();
    say(QStringLiteral("desktop proxy connected: ") + connected);
    // curl takes its proxy from the desktop's settings, as a browser of this desktop would.
    const QString address = connected.section(QLatin1Char(' '), 1);
    if (!connected.startsWith(QLatin1String("manual "))) {
        fail(QStringLiteral("the desktop proxy is not set: ") + connected);
    }
    Origin origin(8 * 1024 * 1024);
    QTemporaryDir temp;
    const QString out = temp.filePath(QStringLiteral("body"));
    QProcess curl;
    curl.setProcessChannelMode(QProcess::ForwardedChannels);
    curl.start(
        QStringLiteral("curl"),
        {QStringLiteral("-sS"), QStringLiteral("--max-time"), QStringLiteral("60"),
         QStringLiteral("--proxy"), QStringLiteral("http://") + address, QStringLiteral("-o"), out,
         QStringLiteral("http://127.0.0.1:%1/blob").arg(origin.server.serverPort())});
    if (!waitFor([&] { return curl.state() == QProcess::NotRunning; }, 65000) ||
        curl.exitStatus() != QProcess::NormalExit || curl.exitCode() != 0) {
        fail(QStringLiteral("curl through the desktop's proxy failed (%1)").arg(curl.exitCode()));
    }
    expectSameBody(out, origin.body);
    needItem(QStringLiteral("offButton"));
    takePicture(dir, QStringLiteral("home-connected.png"));

    toggleConnection(QStringLiteral("offButton"), QStringLiteral("正在断开VPN..."),
                     QStringLiteral("VPN已断开连接"));
    say(QStringLiteral("desktop proxy after: ") + desktopProxy());
}

void holdFlow(const QStringList& args) {
    registerAndImport(args.value(2), args.value(3));
    toggleConnection(QStringLiteral("onButton"), QStringLiteral("正在连接VPN..."),
                     QStringLiteral("VPN已成功连接"));
    say(QStringLiteral("connected ") + desktopProxy());
    // An event loop that a quit ends (SIGTERM), as the program's own; killed otherwise.
    QEventLoop loop;
    bool timedOut = false;
    QTimer::singleShot(120000, &loop, [&] {
        timedOut = true;
        loop.quit();
    });
    loop.exec();
    if (timedOut) {
        fail(QStringLiteral("was neither stopped nor killed"));
    }
    say(QStringLiteral("asked to quit"));
}

void linkFlow(const QStringList& args) {
    const QString programPath = args.value(2);
    const QString name = args.value(4);
    QString url = args.value(3);
    if (!waitFor(
            [] {
                return currentPath().startsWith(QLatin1String("/tab")) ||
                       currentPath() == QLatin1String("/auth/login");
            },
            30000)) {
        fail(QStringLiteral("start-up showed neither sign-in nor the main window"));
    }
    if (currentPath() == QLatin1String("/auth/login")) {
        registerThroughScreen(args.value(5), QStringLiteral("secret123"));
    }
    // The update notice of this start first, when the cloud offers one.
    if (waitFor(
            [] {
                return textOf(QStringLiteral("dialogText")).contains(QStringLiteral("更新公告"));
            },
            8000)) {
        click(QStringLiteral("dialogButton0"));
    }
    settle();
    // "user": the signed-in user's own subscription under another address.
    if (url == QLatin1String("user")) {
        AuthManager* auth = program->require<AuthManager>();
        if (!waitFor([auth] { return !auth->subscribeUrl().isEmpty(); }, 10000)) {
            fail(QStringLiteral("the user has no subscription address"));
        }
        url = auth->subscribeUrl() + QStringLiteral("&via=link");
    }
    const QString link = QStringLiteral("clash://install-config?url=") +
                         QString::fromLatin1(QUrl::toPercentEncoding(url)) +
                         QStringLiteral("&name=") +
                         QString::fromLatin1(QUrl::toPercentEncoding(name));
    QProcess second;
    second.setProcessChannelMode(QProcess::ForwardedChannels);
    second.start(programPath, {link});
    if (!second.waitForFinished(20000) || second.exitCode() != 0) {
        fail(QStringLiteral("the second start did not hand over and end"));
    }
    say(QStringLiteral("second start ended"));
    waitForDialog(QStringLiteral("是否导入以下订阅"), 10000);
    if (!textOf(QStringLiteral("dialogText")).contains(name)) {
        fail(QStringLiteral("the confirmation does not name the profile"));
    }
    click(QStringLiteral("dialogButton1"));  // 导入
    waitForSnack(QStringLiteral("导入成功（直连下载）"), 20000);
    if (!waitFor([] { return currentPath() == QLatin1String("/tab/profiles"); }, 5000)) {
        fail(QStringLiteral("the profiles screen did not show (at %1)").arg(currentPath()));
    }
    // Saved a second after the change.
    const QString settings =
        program->require<AppEnvironment>()->homeDir() + QStringLiteral("/lumora.json");
    if (!waitFor(
            [&] {
                QFile file(settings);
                return file.open(QIODevice::ReadOnly) &&
                       QString::fromUtf8(file.readAll()).contains(name);
            },
            5000)) {
        fail(QStringLiteral("lumora.json does not hold the imported profile"));
    }
    say(QStringLiteral("lumora.json holds ") + name);
    if (!waitFor([&] { return showsText(appWindow()->contentItem(), name); }, 5000)) {
        fail(QStringLiteral("the profiles screen does not show the imported profile"));
    }
    say(QStringLiteral("profiles screen shows ") + name);
}

// A start from the login entry of a signed-in user: with a notification area the window never
// shows, the tray icon and its menu do, and the menu's "显示窗口" brings the window; without one
// the window shows anyway.
void quietFlow(const QStringList& args) {
    const bool trayExpected = args.value(2) == QLatin1String("tray");
    if (!waitFor([] { return currentPath().startsWith(QLatin1String("/tab")); }, 30000)) {
        fail(QStringLiteral("a quiet start did not reach the main window (at \"%1\")")
                 .arg(currentPath()));
    }
    QQuickWindow* window = appWindow();
    auto* tray = program->require<TrayController>();
    if (!trayExpected) {
        if (!waitFor([&] { return window->isExposed(); }, 10000)) {
            fail(QStringLiteral("without a tray the window stayed hidden"));
        }
        say(QStringLiteral("no tray: the window shows"));
        return;
    }
    // The opening work (import, update check) has run; the window has had every chance to show.
    settle();
    settle();
    if (!tray->isShown()) {
        fail(QStringLiteral("no tray icon although the desktop has a notification area"));
    }
    if (window->isVisible() || window->isExposed()) {
        fail(QStringLiteral("the window showed in a quiet start"));
    }
    QStringList labels;
    int showId = -1;
    for (const TrayMenuItem& item : tray->menu()) {
        if (item.kind != TrayMenuItem::Kind::separator) {
            labels << item.label;
        }
        if (item.key == QLatin1String("show_window")) {
            showId = item.id;
        }
    }
    say(QStringLiteral("window hidden, tray menu: ") + labels.join(QLatin1Char('|')));
    awaitTask(
        [](TrayController* t, int id) -> QCoro::Task<bool> {
            co_await t->handleItem(id);
            co_return true;
        }(tray, showId),
        5000);
    if (!waitFor([&] { return window->isExposed(); }, 10000)) {
        fail(QStringLiteral("\"显示窗口\" did not bring the window"));
    }
    say(QStringLiteral("the tray brought the window"));
}

void run(const QStringList& args) {
    const QString mode = args.value(1);
    QStringList visited{currentPath()};
    QObject guard;
    QObject::connect(program->require<Router>(), &Router::navigated, &guard, [&visited] {
        if (visited.isEmpty() || visited.last() != currentPath()) {
            visited << currentPath();
            say(QStringLiteral("at ") + currentPath());
        }
    });
    if (mode == QLatin1String("startup")) {
        waitForScreen(QStringLiteral("/auth/login"), 30000);
        QQuickWindow* window = appWindow();
        bool swapped = false;
        QObject::connect(window, &QQuickWindow::frameSwapped, &guard,
                         [&swapped] { swapped = true; });
        needItem(QStringLiteral("mainButton"));
        window->update();
        if (!waitFor([&] { return swapped; }, 5000)) {
            fail(QStringLiteral("no frame of the sign-in screen"));
        }
        say(QStringLiteral("shown %1").arg(sinceStart.elapsed()));
    } else if (mode == QLatin1String("shots")) {
        const QString dir = args.value(2);
        waitForScreen(QStringLiteral("/auth/login"), 30000);
        needItem(QStringLiteral("mainButton"));
        settle();
        takePicture(dir, QStringLiteral("sign-in.png"));
        click(QStringLiteral("linkButton"));
        waitForScreen(QStringLiteral("/auth/register"), 5000);
        needItem(QStringLiteral("确认密码"));
        settle();
        takePicture(dir, QStringLiteral("registration.png"));
    } else if (mode == QLatin1String("register")) {
        waitForScreen(QStringLiteral("/auth/login"), 30000);
        click(QStringLiteral("linkButton"));
        waitForScreen(QStringLiteral("/auth/register"), 5000);
        settle();
        type(QStringLiteral("账号"), args.value(2));
        type(QStringLiteral("密码"), args.value(3));
        type(QStringLiteral("确认密码"), args.value(3));
        click(QStringLiteral("mainButton"));
        if (!waitFor([] { return currentPath().startsWith(QLatin1String("/tab")); }, 30000)) {
            fail(QStringLiteral("registration did not open the main window (at \"%1\")")
                     .arg(currentPath()));
        }
        waitForScreen(QStringLiteral("/tab/home"), 5000);
        if (!args.value(4).isEmpty()) {
            needItem(QStringLiteral("closeButton"));
            settle();
            takePicture(args.value(4), QStringLiteral("main-window.png"));
        }
    } else if (mode == QLatin1String("signed-in")) {
        if (!waitFor([] { return currentPath().startsWith(QLatin1String("/tab")); }, 30000)) {
            fail(QStringLiteral("start-up did not open the main window (at \"%1\")")
                     .arg(currentPath()));
        }
        if (visited.contains(QStringLiteral("/auth/login"))) {
            fail(QStringLiteral("the sign-in screen showed although a user is signed in"));
        }
    } else if (mode == QLatin1String("connect")) {
        connectFlow(args);
    } else if (mode == QLatin1String("restart")) {
        if (!waitFor(
                [] {
                    return currentPath().startsWith(QLatin1String("/tab")) ||
                           currentPath() == QLatin1String("/auth/login");
                },
                30000)) {
            fail(QStringLiteral("start-up showed neither sign-in nor the main window"));
        }
    } else if (mode == QLatin1String("home")) {
        homeFlow(args);
    } else if (mode == QLatin1String("hold")) {
        holdFlow(args);
    } else if (mode == QLatin1String("link")) {
        linkFlow(args);
    } else if (mode == QLatin1String("quiet")) {
        quietFlow(args);
    } else {
        fail(QStringLiteral("unknown mode \"%1\"").arg(mode));
    }
    settle();
    if (!qmlErrors.isEmpty()) {
        fail(QStringLiteral("QML errors: ") + qmlErrors.join(QStringLiteral(" | ")));
    }
    say(QStringLiteral("OK"));
}

}  // namespace

int main(int argc, char* argv[]) {
    sinceStart.start();
    defaultHandler = qInstallMessageHandler(recordQmlErrors);
    QApplication app(argc, argv);
    appstartup::nameApplication();
    appstartup::useLookAndLocale(app);

    // The first instance, as the program is: later starts hand their links to this one.
    SingleInstance instance(QStringLiteral("orvane"));
    if (!instance.claim(QCoreApplication::arguments())) {
        say(QStringLiteral("FAILED another instance of the program runs"));
        return 1;
    }
    appstartup::Shell shell;
    shell.arguments = QCoreApplication::arguments();
    // A start from the login entry, as the entry runs the program.
    if (shell.arguments.value(1) == QLatin1String("quiet")) {
        // The test starts the notification area just before: wait until it serves.
        if (shell.arguments.value(2) == QLatin1String("tray") &&
            !waitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000)) {
            say(QStringLiteral("FAILED no notification area on this display"));
            return 1;
        }
        shell.arguments = {shell.arguments.value(0),
                           QString::fromLatin1(autostart::kLoginArgument)};
    }
    program = shell.container.get();
    appstartup::connectInstance(instance, *shell.container->require<WindowManager>(), {});
    QObject::connect(shell.container->require<OverlayService>(), &OverlayService::snackBarRequested,
                     &app, [](int, const QString& text) {
                         snackTexts << text;
                         say(QStringLiteral("snack ") + text);
                     });
    // The desktop's proxy at the moment the first screen shows (start-up restores a proxy left
    // behind before that).
    if (QCoreApplication::arguments().value(1) == QLatin1String("restart")) {
        QObject::connect(program->require<Router>(), &Router::navigated, &app, [] {
            static bool seen = false;
            const QString path = currentPath();
            if (!seen &&
                (path == QLatin1String("/auth/login") || path.startsWith(QLatin1String("/tab")))) {
                seen = true;
                say(QStringLiteral("desktop proxy at first screen %1: %2")
                        .arg(path, desktopProxy()));
            }
        });
    }
    int status = 0;
    QTimer::singleShot(0, &app, [&] {
        appstartup::startUp(shell).then(
            [&] {
                run(QCoreApplication::arguments());
                QCoreApplication::exit(0);
            },
            [&](const std::exception& e) {
                say(QStringLiteral("FAILED start-up: ") + QString::fromUtf8(e.what()));
                status = 1;
                QCoreApplication::exit(1);
            });
    });
    const int code = app.exec();
    shell.engine.reset();
    shell.container.reset();
    return status ? status : code;
}
