// The program end to end under a virtual display, against the local development service: the
// sign-in and registration screens are pictured, a user registers through the screen and lands on
// the main window, and the next start goes straight there.
#include "dev_service.h"
#include "picture.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>

namespace {

// The outcome of one driver run. exitCode stays -1 when the driver never started, and is also -1
// after a crash or a kill, so a caller comparing it with 0 catches these cases together.
struct DriverRun {
    int exitCode = -1;
    QString output;
};

// Runs the driver to its end and blocks meanwhile. Standard error is merged into the output, so
// the tests can search one text for the driver's "e2e:" lines and print it whole when a check
// fails.
DriverRun runDriver(const QStringList& args, const QProcessEnvironment& environment =
                                                 QProcessEnvironment::systemEnvironment()) {
    QProcess driver;
    driver.setProcessEnvironment(environment);
    driver.setProcessChannelMode(QProcess::MergedChannels);
    driver.start(QStringLiteral(ORVANE_E2E_DRIVER), args);
    DriverRun run;
    // Without a started process there is nothing to read, so the error text becomes the output and
    // exitCode keeps its -1.
    if (!driver.waitForStarted(10000)) {
        run.output = QStringLiteral("driver did not start: ") + driver.errorString();
        return run;
    }
    // After 90 seconds the driver is killed, and the second wait lets the process end before its
    // status is read. What it printed until then is still appended below, which is why that line
    // uses += and not a plain assignment.
    if (!driver.waitForFinished(90000)) {
        driver.kill();
        driver.waitForFinished(5000);
        run.output = QStringLiteral("driver timed out\n");
    }
    run.output += QString::fromUtf8(driver.readAll());
    // QProcess gives a meaningful exitCode() only after a normal exit, so an end by a signal, the
    // kill above included, is reported as -1.
    run.exitCode = driver.exitStatus() == QProcess::NormalExit ? driver.exitCode() : -1;
    return run;
}

class EndToEnd : public ::testing::Test {
protected:
    // Runs once before the suite's first test, so its tests share one service and whatever
    // accounts they register there. start() reports a failure as text, and an empty string means
    // it succeeded.
    static void SetUpTestSuite() {
        service_ = new testsupport::DevService(QStringLiteral(ORVANE_DEVSERVICE),
                                               QStringLiteral(ORVANE_SOURCE_DIR));
        const QString error = service_->start();
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    }

    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }

    // Static because GoogleTest builds a new fixture object for each test, while the service has
    // to outlive them.
    static testsupport::DevService* service_;
};

testsupport::DevService* EndToEnd::service_ = nullptr;

TEST_F(EndToEnd, SignInAndRegistrationScreensArePictured) {
    const QString dir = QStringLiteral(ORVANE_SCREENSHOT_DIR);
    ASSERT_TRUE(QDir().mkpath(dir));
    // Pictures of an earlier run are removed first. Otherwise a driver that saved nothing could
    // still pass on the old files.
    for (const char* name : {"sign-in.png", "registration.png"}) {
        QFile::remove(QDir(dir).filePath(QString::fromLatin1(name)));
    }
    const DriverRun run = runDriver({QStringLiteral("shots"), dir});
    ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();
    for (const char* name : {"sign-in.png", "registration.png"}) {
        // QImage does not report a missing or undecodable file by itself: it becomes a null image,
        // which the next check turns into a failure naming the file.
        const QImage picture(QDir(dir).filePath(QString::fromLatin1(name)));
        ASSERT_FALSE(picture.isNull()) << name;
        EXPECT_GE(picture.width(), 460) << name;
        EXPECT_GE(picture.height(), 600) << name;
        // An image can load and have the right size yet show a blank window, so more than 50
        // distinct colours are required as a sign of drawn content.
        EXPECT_GT(testsupport::distinctColours(picture), 50) << name << " looks empty";
    }
}

TEST_F(EndToEnd, RegisteringThroughTheScreenOpensTheMainWindowAndTheNextStartGoesStraightThere) {
    const QString email = QStringLiteral("e2e-%1@example.com")
                              .arg(QUuid::createUuid().toString(QUuid::Id128).left(8));
    const QString dir = QStringLiteral(ORVANE_SCREENSHOT_DIR);
    ASSERT_TRUE(QDir().mkpath(dir));
    const DriverRun registration =
        runDriver({QStringLiteral("register"), email, QStringLiteral("secret123"), dir});
    ASSERT_EQ(registration.exitCode, 0) << registration.output.toStdString();
    const QImage mainWindow(QDir(dir).filePath(QStringLiteral("main-window.png")));
    EXPECT_GT(testsupport::distinctColours(mainWindow), 50) << "main-window.png looks empty";
    // The driver prints the routes it reaches. Seeing both the registration route and /tab shows
    // that the user went through the screen and arrived at the main window.
    EXPECT_TRUE(registration.output.contains(QStringLiteral("e2e: at /auth/register")))
        << registration.output.toStdString();
    EXPECT_TRUE(registration.output.contains(QStringLiteral("e2e: at /tab")))
        << registration.output.toStdString();

    // This run is given no address or password. It uses the same environment as the registration
    // above, so it depends on the sign-in state that run left behind.
    const DriverRun restart = runDriver({QStringLiteral("signed-in")});
    ASSERT_EQ(restart.exitCode, 0) << restart.output.toStdString();
    // Exit code 0 alone would not rule out a detour, so the sign-in route must not appear anywhere
    // in the output.
    EXPECT_FALSE(restart.output.contains(QStringLiteral("e2e: at /auth/login")))
        << restart.output.toStdString();
}

// A start from the login entry: with a notification area (Debian's trayer on the test's display)
// the window stays hidden while the tray icon and its menu show, and the menu brings the window;
// without one the window shows anyway.
TEST_F(EndToEnd, AStartFromTheLoginEntryStaysInTheTray) {
    const QString trayer = QStandardPaths::findExecutable(QStringLiteral("trayer"));
    // The notification area is an outside program, so a machine without it skips the test instead
    // of failing it.
    if (trayer.isEmpty()) {
        GTEST_SKIP() << "trayer is not installed";
    }
    const QString email = QStringLiteral("quiet-%1@example.com")
                              .arg(QUuid::createUuid().toString(QUuid::Id128).left(8));
    // A signed-in user (an earlier test may have left one).
    if (runDriver({QStringLiteral("signed-in")}).exitCode != 0) {
        // Registers only when the check above found no signed-in user, which lets this test run
        // alone or in another order.
        const DriverRun registration =
            runDriver({QStringLiteral("register"), email, QStringLiteral("secret123")});
        ASSERT_EQ(registration.exitCode, 0) << registration.output.toStdString();
    }

    QProcess area;
    area.setProcessChannelMode(QProcess::ForwardedChannels);
    area.start(trayer, {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                        QStringLiteral("right"), QStringLiteral("--width"), QStringLiteral("10")});
    // The area has to be running before the driver starts, because the first half of the test
    // needs a tray for the icon.
    ASSERT_TRUE(area.waitForStarted(5000));
    const DriverRun quiet = runDriver({QStringLiteral("quiet"), QStringLiteral("tray")});
    // The area is stopped before the first ASSERT, which would leave the function on failure, and
    // before the second driver run, which needs a display without a notification area.
    area.terminate();
    area.waitForFinished(5000);
    ASSERT_EQ(quiet.exitCode, 0) << quiet.output.toStdString();
    // The menu is compared as one text joined with |, so a renamed, added or reordered entry fails
    // here as well as a visible window.
    EXPECT_TRUE(quiet.output.contains(
        QStringLiteral("e2e: window hidden, tray menu: 显示窗口|代理|模式|退出")))
        << quiet.output.toStdString();
    EXPECT_TRUE(quiet.output.contains(QStringLiteral("e2e: the tray brought the window")));

    // The same quiet start, now that the area has gone: the window has to show, since no tray icon
    // could bring it up.
    const DriverRun noTray = runDriver({QStringLiteral("quiet"), QStringLiteral("window")});
    ASSERT_EQ(noTray.exitCode, 0) << noTray.output.toStdString();
    EXPECT_TRUE(noTray.output.contains(QStringLiteral("e2e: no tray: the window shows")));
}

// A Shadowsocks server on loopback for the subscription's one node.
class ShadowsocksServer {
public:
    // Used both for the server's command line and for the node in the subscription. The two must
    // agree, as must the cipher aes-128-gcm, which is written out in both places.
    static constexpr const char* kPassword = "e2e-ss-password";

    // Returns an empty string once the server accepts connections, otherwise the reason. The words
    // "not installed" matter: the fixture's SetUp looks for them to choose between skipping and
    // failing.
    QString start() {
        const QString program = QStandardPaths::findExecutable(QStringLiteral("ss-server"));
        if (program.isEmpty()) {
            return QStringLiteral("ss-server is not installed");
        }
        // Listening on port 0 lets the system pick a free port. The probe is closed again before
        // the server starts, because the server has to bind that same port itself.
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port = probe.serverPort();
        probe.close();
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _process.setStandardOutputFile(QProcess::nullDevice());
        _process.start(program,
                       {QStringLiteral("-s"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                        QString::number(port), QStringLiteral("-k"), QString::fromLatin1(kPassword),
                        QStringLiteral("-m"), QStringLiteral("aes-128-gcm")});
        // A started process is not yet a listening one, so the port is tried up to 50 times. Each
        // round takes at most 200 ms of connecting plus 100 ms of pause, so the limit is about 15
        // seconds, or about 5 when connections are refused at once.
        for (int i = 0; i < 50; ++i) {
            QTcpSocket socket;
            socket.connectToHost(QStringLiteral("127.0.0.1"), port);
            if (socket.waitForConnected(200)) {
                return {};
            }
            QThread::msleep(100);
        }
        return QStringLiteral("ss-server did not come up");
    }
    // Ends the server with its object. The wait lets the process finish before the QProcess member
    // is destroyed.
    ~ShadowsocksServer() {
        _process.kill();
        _process.waitForFinished(5000);
    }

    // 0 until start() has picked a port. The subscription's node is built from it, so it may be
    // read only after a successful start.
    quint16 port = 0;

private:
    QProcess _process;
};

// The signed-in main window against a service whose subscription names a real Shadowsocks
// server, and whose cloud document offers a newer version.
class MainWindowEndToEnd : public ::testing::Test {
protected:
    // The order matters: the Shadowsocks server comes first because its port goes into the
    // service's options. A failure is kept in error_ instead of being asserted here, so that SetUp
    // can skip or fail each test with the reason.
    static void SetUpTestSuite() {
        home_ = new QTemporaryDir;
        shadowsocks_ = new ShadowsocksServer;
        error_ = shadowsocks_->start();
        if (!error_.isEmpty()) {
            return;
        }
        testsupport::DevService::Options options;
        options.updateVersion = QStringLiteral("1.0.1");
        // The two arg() calls fill the markers in turn, first %1 with the port and then %2 with
        // the password. With port 40001 the node reads "port": 40001, a bare JSON number, while
        // the password stands inside quotes.
        options.nodes =
            QStringLiteral(R"([{"name": "本地 Shadowsocks", "type": "ss", "server": "127.0.0.1",)"
                           R"( "port": %1, "cipher": "aes-128-gcm", "password": "%2"}])")
                .arg(shadowsocks_->port)
                .arg(QString::fromLatin1(ShadowsocksServer::kPassword))
                .toUtf8();
        service_ = new testsupport::DevService(QStringLiteral(ORVANE_DEVSERVICE),
                                               QStringLiteral(ORVANE_SOURCE_DIR), options);
        error_ = service_->start();
    }

    // Takes things down in the reverse order of their creation. After an early return from the
    // setup service_ is still null, and deleting a null pointer does nothing.
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
        delete shadowsocks_;
        shadowsocks_ = nullptr;
        delete home_;
        home_ = nullptr;
    }

    void SetUp() override {
        // A missing ss-server is a matter of the machine and skips the test. Any other text in
        // error_, from the server or the service, is a real failure.
        if (error_.contains(QStringLiteral("not installed"))) {
            GTEST_SKIP() << error_.toStdString();
        }
        ASSERT_TRUE(error_.isEmpty()) << error_.toStdString();
    }

    // The program's files of this suite, apart from the other suite's user (the keyring is
    // shared; the sign-in flag lives in these files).
    static QProcessEnvironment environment() {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Needs the folder made in SetUpTestSuite. As the path stays the same for the whole suite,
        // a later test finds the sign-in of an earlier one.
        const QString root = home_->path();
        env.insert(QStringLiteral("HOME"), root);
        // The XDG variables are set besides HOME because they take precedence over it: a value
        // inherited from the session would lead the program back to the real user's folders.
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/data"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), root + QStringLiteral("/cache"));
        return env;
    }

    static QString newEmail() {
        return QStringLiteral("e2e-%1@example.com")
            .arg(QUuid::createUuid().toString(QUuid::Id128).left(8));
    }

    // A derived fixture shares these members, and its suite runs the inherited setup and teardown
    // again. That works because teardown resets the pointers to null and the setup overwrites
    // error_ with the first start's result.
    static testsupport::DevService* service_;
    static ShadowsocksServer* shadowsocks_;
    static QTemporaryDir* home_;
    static QString error_;
};

testsupport::DevService* MainWindowEndToEnd::service_ = nullptr;
ShadowsocksServer* MainWindowEndToEnd::shadowsocks_ = nullptr;
QTemporaryDir* MainWindowEndToEnd::home_ = nullptr;
QString MainWindowEndToEnd::error_;

TEST_F(MainWindowEndToEnd, ANewUsersSubscriptionIsImportedAndTheCoreCarriesTrafficOverIt) {
    const QString dir = QStringLiteral(ORVANE_SCREENSHOT_DIR);
    ASSERT_TRUE(QDir().mkpath(dir));
    for (const char* name : {"update-dialog.png", "main-window-traffic.png"}) {
        QFile::remove(QDir(dir).filePath(QString::fromLatin1(name)));
    }
    const DriverRun run = runDriver(
        {QStringLiteral("connect"), newEmail(), QStringLiteral("secret123"), dir}, environment());
    ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();
    const std::string out = run.output.toStdString();
    // The app's own message that the user's subscription was imported automatically and activated.
    // The text is matched exactly, so a changed wording in the app has to be changed here too.
    EXPECT_TRUE(run.output.contains(QStringLiteral("e2e: snack 自动导入用户订阅成功并已激活")))
        << out;
    EXPECT_TRUE(run.output.contains(QStringLiteral("matches"))) << out;
    // The name of the node given to the service in SetUpTestSuite. Finding it in the output ties
    // the run to that subscription.
    EXPECT_TRUE(run.output.contains(QStringLiteral("本地 Shadowsocks"))) << out;
    for (const char* name : {"update-dialog.png", "main-window-traffic.png"}) {
        const QImage picture(QDir(dir).filePath(QString::fromLatin1(name)));
        ASSERT_FALSE(picture.isNull()) << name;
        EXPECT_GT(testsupport::distinctColours(picture), 50) << name << " looks empty";
    }
}

TEST_F(MainWindowEndToEnd, AnInstallLinkOfASecondStartIsImportedAfterConfirmation) {
    // Signed in from the test before; a run of its own registers first.
    const DriverRun run =
        runDriver({QStringLiteral("link"), QStringLiteral(ORVANE_PROGRAM), QStringLiteral("user"),
                   QStringLiteral("链接导入的订阅"), newEmail()},
                  environment());
    ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();
    // Two separate checks: the first that the imported title was stored in the file, the second
    // that the profiles screen shows it. Either could fail while the other holds.
    EXPECT_TRUE(run.output.contains(QStringLiteral("e2e: lumora.json holds 链接导入的订阅")))
        << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(QStringLiteral("e2e: profiles screen shows 链接导入的订阅")))
        << run.output.toStdString();
}

// The desktop's proxy through GSettings' keyfile back-end in a folder of the test's own, with a
// proxy of the user's from before: manual settings for a company proxy, switched off.
class DesktopProxy {
public:
    // Builds the environment first and then writes the settings through it. gsettings() runs with
    // _env, so with HOME, the XDG folders and the back-end already replaced, the calls do not
    // touch the desktop's real proxy.
    explicit DesktopProxy(const QProcessEnvironment& base) : _env(base) {
        const QString root = _dir.path();
        _env.insert(QStringLiteral("HOME"), root);
        _env.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/config"));
        _env.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/data"));
        _env.insert(QStringLiteral("XDG_CACHE_HOME"), root + QStringLiteral("/cache"));
        _env.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("keyfile"));
        gsettings({QStringLiteral("set"), QStringLiteral("org.gnome.system.proxy.http"),
                   QStringLiteral("host"), QStringLiteral("proxy.corp.example")});
        gsettings({QStringLiteral("set"), QStringLiteral("org.gnome.system.proxy.http"),
                   QStringLiteral("port"), QStringLiteral("3128")});
        gsettings({QStringLiteral("set"), QStringLiteral("org.gnome.system.proxy"),
                   QStringLiteral("mode"), QStringLiteral("none")});
    }

    // What read() returns for the settings written by the constructor. The mode, host and port
    // there and this text have to be changed together.
    static constexpr const char* kUsers = "none proxy.corp.example:3128";

    const QProcessEnvironment& environment() const { return _env; }

    // "mode host:port" of the HTTP proxy, as the driver prints it.
    QString read() {
        // gsettings prints strings in single quotes and numbers bare: 'none', 'proxy.corp.example'
        // and 3128 become none proxy.corp.example:3128 once the quotes are removed. The
        // three-argument arg() fills all markers in one pass.
        return QStringLiteral("%1 %2:%3")
            .arg(gsettings({QStringLiteral("get"), QStringLiteral("org.gnome.system.proxy"),
                            QStringLiteral("mode")}),
                 gsettings({QStringLiteral("get"), QStringLiteral("org.gnome.system.proxy.http"),
                            QStringLiteral("host")}),
                 gsettings({QStringLiteral("get"), QStringLiteral("org.gnome.system.proxy.http"),
                            QStringLiteral("port")}))
            .remove(QLatin1Char('\''));
    }

private:
    // Runs one command and waits for its end, so a set has finished before the next call. Errors
    // are not reported: a failed get gives an empty string, which then shows up as a mismatch in
    // the text from read().
    QString gsettings(const QStringList& arguments) {
        QProcess process;
        process.setProcessEnvironment(_env);
        process.start(QStringLiteral("gsettings"), arguments);
        process.waitForFinished(10000);
        return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    }

    QTemporaryDir _dir;
    QProcessEnvironment _env;
};

// The main window against the desktop's proxy settings of a folder of the test's own.
class DesktopProxyEndToEnd : public MainWindowEndToEnd {
protected:
    void SetUp() override {
        // A skip or failure in there returns only from the base function, so the lines below still
        // run. GoogleTest then leaves out the test body.
        MainWindowEndToEnd::SetUp();
        if (QStandardPaths::findExecutable(QStringLiteral("gsettings")).isEmpty()) {
            GTEST_SKIP() << "gsettings is not installed";
        }
        // A new one for each test, so each starts from the user's own proxy settings and from
        // empty program folders, whatever the test before did.
        desktop_ = std::make_unique<DesktopProxy>(QProcessEnvironment::systemEnvironment());
    }

    // Starts the driver and waits until it has connected through the home screen.
    void startConnected() {
        held_.setProcessEnvironment(desktop_->environment());
        held_.setProcessChannelMode(QProcess::MergedChannels);
        held_.start(QStringLiteral(ORVANE_E2E_DRIVER),
                    {QStringLiteral("hold"), newEmail(), QStringLiteral("secret123")});
        // At most 900 rounds of 100 ms, which is 90 seconds. Output that arrives early ends a wait
        // sooner but still counts as a full round, so a talkative driver gets somewhat less time.
        for (int waited = 0; waited < 90000 && !output_.contains(QStringLiteral("e2e: connected"));
             waited += 100) {
            held_.waitForReadyRead(100);
            // Collected over the rounds because a line may arrive in pieces. Searching only the
            // newest piece could miss a marker split between two reads.
            output_ += QString::fromUtf8(held_.readAll());
            // Stops at the first reported failure instead of waiting out the limit. An ASSERT
            // leaves only this function, which is why the callers wrap it in
            // ASSERT_NO_FATAL_FAILURE.
            ASSERT_FALSE(output_.contains(QStringLiteral("e2e: FAILED"))) << output_.toStdString();
        }
        ASSERT_TRUE(output_.contains(QStringLiteral("e2e: connected"))) << output_.toStdString();
        // Confirms from outside the driver that the desktop now points at a local proxy. The port
        // is not fixed here, so only the beginning is compared.
        ASSERT_TRUE(desktop_->read().startsWith(QStringLiteral("manual 127.0.0.1:")));
    }

    // Declared before held_ and therefore destroyed after it: a driver still running when a test
    // ends early is killed by QProcess's destructor before its settings folder is removed.
    std::unique_ptr<DesktopProxy> desktop_;
    QProcess held_;
    QString output_;
};

TEST_F(DesktopProxyEndToEnd, TheHomeScreenConnectsThroughTheDesktopProxyAndPutsItsSettingsBack) {
    DesktopProxy& desktop = *desktop_;
    // Checks the starting point. If gsettings had not stored the values, the later comparison with
    // the same text would say nothing about the program.
    ASSERT_EQ(desktop.read(), QString::fromLatin1(DesktopProxy::kUsers));
    const QString dir = QStringLiteral(ORVANE_SCREENSHOT_DIR);
    ASSERT_TRUE(QDir().mkpath(dir));
    for (const char* name : {"home-disconnected.png", "home-connected.png"}) {
        QFile::remove(QDir(dir).filePath(QString::fromLatin1(name)));
    }
    const DriverRun run =
        runDriver({QStringLiteral("home"), newEmail(), QStringLiteral("secret123"), dir},
                  desktop.environment());
    ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();
    const std::string out = run.output.toStdString();
    EXPECT_TRUE(
        run.output.contains(QStringLiteral("e2e: desktop proxy connected: manual 127.0.0.1:")))
        << out;
    EXPECT_TRUE(run.output.contains(QStringLiteral("matches"))) << out;
    // The driver's own reading after disconnecting must equal the user's settings in mode, host
    // and port, not merely be switched off.
    EXPECT_TRUE(run.output.contains(QStringLiteral("e2e: desktop proxy after: ") +
                                    QString::fromLatin1(DesktopProxy::kUsers)))
        << out;
    // Reads the settings once more after the driver has exited, so a change made during its
    // shutdown would be noticed too.
    EXPECT_EQ(desktop.read(), QString::fromLatin1(DesktopProxy::kUsers));
    for (const char* name : {"home-disconnected.png", "home-connected.png"}) {
        const QImage picture(QDir(dir).filePath(QString::fromLatin1(name)));
        ASSERT_FALSE(picture.isNull()) << name;
        EXPECT_GT(testsupport::distinctColours(picture), 50) << name << " looks empty";
    }
}

TEST_F(DesktopProxyEndToEnd, TerminatingTheConnectedProgramPutsTheProxyBack) {
    ASSERT_NO_FATAL_FAILURE(startConnected());
    held_.terminate();  // SIGTERM, as a session's end or `kill` sends it
    // The program has to end by itself within 15 seconds of the signal. Reading the proxy before
    // that could catch it halfway through putting the settings back.
    ASSERT_TRUE(held_.waitForFinished(15000));
    output_ += QString::fromUtf8(held_.readAll());
    EXPECT_EQ(desktop_->read(), QString::fromLatin1(DesktopProxy::kUsers)) << output_.toStdString();
}

TEST_F(DesktopProxyEndToEnd, AProxyLeftByAKilledProgramIsPutBackBeforeTheFirstScreen) {
    ASSERT_NO_FATAL_FAILURE(startConnected());
    held_.kill();  // SIGKILL: nothing of the program runs any more
    ASSERT_TRUE(held_.waitForFinished(10000));
    // The precondition for the rest: only if the dead program's proxy is still set does the next
    // start have something to put back.
    ASSERT_TRUE(desktop_->read().startsWith(QStringLiteral("manual 127.0.0.1:")))
        << "the killed program left its proxy";

    // The same environment as the killed run, so this start sees both the proxy that was left and
    // the files of the program that set it.
    const DriverRun restart = runDriver({QStringLiteral("restart")}, desktop_->environment());
    ASSERT_EQ(restart.exitCode, 0) << restart.output.toStdString();
    const std::string out = restart.output.toStdString();
    // indexOf gives the position of the program's notice that the earlier proxy settings were
    // restored after an abnormal exit, or -1 if it is absent.
    const qsizetype restored =
        restart.output.indexOf(QStringLiteral("上次运行未正常退出，已恢复之前的系统代理设置"));
    const qsizetype firstScreen =
        restart.output.indexOf(QStringLiteral("e2e: desktop proxy at first screen"));
    ASSERT_GE(restored, 0) << out;
    // Compares places in the output to prove the order: 120 for the notice and 300 for the first
    // screen pass, the reverse fails. A missing first-screen line gives -1 and fails as well.
    ASSERT_GT(firstScreen, restored) << out;
    // Matches the end of the first-screen line, "/tab: none proxy.corp.example:3128", so the
    // user's settings were already back when the main window appeared.
    EXPECT_TRUE(restart.output.contains(QStringLiteral("/tab: ") +
                                        QString::fromLatin1(DesktopProxy::kUsers)))
        << out;
    EXPECT_EQ(desktop_->read(), QString::fromLatin1(DesktopProxy::kUsers));
}

}  // namespace
