// The Windows program as a user meets it, under Wine on a virtual display: the installer runs
// silently into a fresh Wine prefix whose user's home folder holds Chinese characters and a blank,
// the installed orvane.exe is started and driven from outside (screenshots of its window, clicks
// and keys by xdotool: AT-SPI does not reach Wine's windows), a user registers against the local
// development service, the subscription is imported, connecting sets the WinINet proxy (read back
// from the prefix's registry), curl fetches a body through the mixed port, a second start hands a
// clash://install-config link to the first, and 退出 from the tray puts the previous proxy back.
// Last, the uninstaller removes what the installer added and keeps the user's data.
//
// Skipped (77) where Wine, xdotool or the Windows build (MinGW-w64) is missing.
#include "dev_service.h"
#include "free_port.h"
#include "picture.h"

#include <gtest/gtest.h>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPixmap>
#include <QProcess>
#include <QRandomGenerator>
#include <QScreen>
#include <QSet>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>

#include <chrono>
#include <functional>
#include <optional>

namespace {

using testsupport::freePort;

constexpr int kSkip = 77;
// The Windows user of the prefix: its home folder is C:\users\张 三.
const QString kUser = QStringLiteral("张 三");
const QString kTitle = QStringLiteral("Orvane加速器");
const QString kInternetSettings =
    QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");
// What the user had before the program touched the proxy; the program must put it back.
const QString kPreviousServer = QStringLiteral("previous.invalid:3128");

bool waitFor(const std::function<bool()>& condition, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(200);
    }
    return true;
}

struct Outcome {
    int code = -1;
    QString output;
};

Outcome run(const QString& program, const QStringList& args, const QProcessEnvironment& env,
            int ms = 60000) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    Outcome result;
    if (!process.waitForStarted(10000)) {
        result.output = program + QStringLiteral(" did not start");
        return result;
    }
    if (!process.waitForFinished(ms)) {
        process.kill();
        process.waitForFinished(5000);
        result.output = program + QStringLiteral(" timed out\n");
    }
    result.output += QString::fromLocal8Bit(process.readAll());
    result.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}

QByteArray sha256File(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex();
}

// Places on the window, in logical pixels from its top left, of the controls the journey uses
// (the window is 900 × 650 and lays its screens out the same on every start).
struct Spot {
    int x;
    int y;
};
constexpr Spot kSignInButton{450, 433};
constexpr Spot kToRegistration{548, 501};  // the sign-in card's link 点击注册
constexpr Spot kRegisterAccount{450, 240};
constexpr Spot kRegisterPassword{450, 312};
constexpr Spot kRegisterConfirm{450, 384};
constexpr Spot kRegisterButton{450, 468};
constexpr Spot kConnect{560, 420};        // the home screen's connect control
constexpr Spot kConfirmImport{604, 414};  // 导入 in the dialog that asks before a link's import
constexpr int kMenuLastItemFromBottom = 18;  // the middle of the tray menu's last entry

// Material's primary blue (the screens' main buttons), not white, grey or text.
bool isBlue(const QImage& image, Spot spot) {
    if (!image.valid(spot.x, spot.y)) {
        return false;
    }
    const QColor colour = image.pixelColor(spot.x, spot.y);
    return colour.blue() > 200 && colour.red() < 120 && colour.blue() - colour.red() > 100;
}

class WineJourney : public ::testing::Test {
protected:
    void SetUp() override {
        const QString dist = QStringLiteral(ORVANE_WINDOWS_BUILD_DIR "/dist");
        const QStringList setups =
            QDir(dist).entryList({QStringLiteral("Orvane-*-setup.exe")}, QDir::Files);
        if (!QFile::exists(QStringLiteral(ORVANE_WINE))) {
            GTEST_SKIP() << "Wine is not installed (" ORVANE_WINE ")";
        }
        if (setups.isEmpty()) {
            GTEST_SKIP() << "no Windows installer in " << dist.toStdString()
                         << " (scripts/build windows writes it where MinGW-w64 is installed)";
        }
        if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty() ||
            QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty()) {
            GTEST_SKIP() << "xdotool or curl is missing";
        }
        _setup = QDir(dist).filePath(setups.constFirst());
        _shots = QStringLiteral(ORVANE_WINDOWS_BUILD_DIR "/screenshots");
        ASSERT_TRUE(QDir().mkpath(_shots));
        ASSERT_TRUE(_base.isValid());
        _prefix = _base.filePath(QStringLiteral("prefix"));
        _env = QProcessEnvironment::systemEnvironment();
        _env.insert(QStringLiteral("WINEPREFIX"), _prefix);
        _env.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all"));
        _env.insert(QStringLiteral("WINEDLLOVERRIDES"), QStringLiteral("mscoree,mshtml="));
        _env.insert(QStringLiteral("USER"), kUser);
        // Wine runs Qt Quick through OpenGL (its Direct3D 11 cannot compile Qt's shaders) and
        // the threaded render loop hangs at exit there. Wine drops QT_* variables, QSG_* pass.
        _env.insert(QStringLiteral("QSG_RHI_BACKEND"), QStringLiteral("opengl"));
        _env.insert(QStringLiteral("QSG_RENDER_LOOP"), QStringLiteral("basic"));
        _windowsHome = _prefix + QStringLiteral("/drive_c/users/") + kUser;
        _installDir = _windowsHome + QStringLiteral("/AppData/Local/Programs/Orvane");
        _dataDir = _windowsHome + QStringLiteral("/AppData/Local/Orvane");
        _homeDir = _dataDir + QStringLiteral("/orvane");
    }

    void TearDown() override {
        for (QProcess* program : {&_first, &_second}) {
            if (program->state() != QProcess::NotRunning) {
                program->kill();
                program->waitForFinished(5000);
            }
        }
        if (!_prefix.isEmpty()) {
            run(QStringLiteral(ORVANE_WINESERVER), {QStringLiteral("-k")}, _env, 20000);
        }
        delete _service;
    }

    Outcome wine(const QStringList& args, int ms = 120000) {
        return run(QStringLiteral(ORVANE_WINE), args, _env, ms);
    }

    Outcome xdotool(const QStringList& args) {
        return run(QStringLiteral("xdotool"), args, QProcessEnvironment::systemEnvironment(),
                   15000);
    }

    // A value of the current user's Internet settings as `reg query` prints it.
    std::optional<QString> internetSetting(const QString& name) {
        const Outcome query = wine({QStringLiteral("reg"), QStringLiteral("query"),
                                    kInternetSettings, QStringLiteral("/v"), name});
        for (const QString& line : query.output.split(QLatin1Char('\n'))) {
            const QStringList fields = line.trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts);
            if (fields.size() >= 2 && fields[0] == name) {
                return fields.size() >= 3 ? fields.mid(2).join(QLatin1Char(' ')) : QString();
            }
        }
        return std::nullopt;
    }

    bool proxyEnabled() {
        const auto value = internetSetting(QStringLiteral("ProxyEnable"));
        return value && (value->endsWith(QLatin1String("0x1")) || *value == QLatin1String("1"));
    }

    // The program's main window: the top-level X window Wine names after its title.
    std::optional<WId> window() {
        const Outcome search =
            xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                     QStringLiteral("--name"), QLatin1Char('^') + kTitle + QLatin1Char('$')});
        const QStringList ids = search.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        if (search.code != 0 || ids.isEmpty()) {
            return std::nullopt;
        }
        bool ok = false;
        const WId id = ids.constLast().trimmed().toULongLong(&ok);
        return ok ? std::optional<WId>(id) : std::nullopt;
    }

    QImage picture(WId id) { return QGuiApplication::primaryScreen()->grabWindow(id).toImage(); }

    // Saves the window's picture once it shows real content and two grabs in a row agree.
    QImage settledPicture(WId id, const QString& name) {
        QImage last;
        waitFor(
            [&] {
                const QImage now = picture(id);
                const bool settled =
                    !now.isNull() && now == last && testsupport::distinctColours(now) > 50;
                last = now;
                return settled;
            },
            20000);
        last.save(QDir(_shots).filePath(name));
        return last;
    }

    // For a failure's message: the window's picture, saved, and where it is.
    std::string pictured(WId id, const QString& name) {
        settledPicture(id, name);
        return " (picture: " + QDir(_shots).filePath(name).toStdString() + ")";
    }

    void click(WId id, Spot spot) {
        xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(id),
                 QString::number(spot.x), QString::number(spot.y)});
        xdotool({QStringLiteral("click"), QStringLiteral("1")});
        QThread::msleep(400);
    }

    void type(WId id, Spot field, const QString& text) {
        click(id, field);
        xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("40"), text});
        QThread::msleep(300);
    }

    QSet<WId> visibleWindows() {
        const Outcome search = xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                        QStringLiteral("--name"), QStringLiteral(".*")});
        QSet<WId> ids;
        for (const QString& line : search.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            ids.insert(line.trimmed().toULongLong());
        }
        return ids;
    }

    QSize windowSize(WId id) {
        const Outcome geometry = xdotool(
            {QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), QString::number(id)});
        QSize size;
        for (const QString& line : geometry.output.split(QLatin1Char('\n'))) {
            if (line.startsWith(QLatin1String("WIDTH="))) {
                size.setWidth(line.mid(6).toInt());
            } else if (line.startsWith(QLatin1String("HEIGHT="))) {
                size.setHeight(line.mid(7).toInt());
            }
        }
        return size;
    }

    // 退出 in the tray icon's menu. Wine shows the notification area as a small window of its own;
    // a right click on the icon opens the program's menu (a window of its own), whose last entry
    // is 退出. Returns whether the program then ended.
    bool quitFromTray() {
        const Outcome search =
            xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                     QStringLiteral("--name"), QStringLiteral("^Wine System Tray$")});
        const QStringList ids = search.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        if (ids.isEmpty()) {
            ADD_FAILURE() << "no tray window: " << search.output.toStdString();
            return false;
        }
        const WId tray = ids.constFirst().trimmed().toULongLong();
        picture(tray).save(QDir(_shots).filePath(QStringLiteral("tray.png")));
        for (int attempt = 0; attempt < 3; ++attempt) {
            const QSet<WId> before = visibleWindows();
            xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(tray),
                     QStringLiteral("10"), QStringLiteral("10")});
            xdotool({QStringLiteral("click"), QStringLiteral("3")});
            std::optional<WId> menu;
            waitFor(
                [&] {
                    for (WId id : visibleWindows()) {
                        if (!before.contains(id) && windowSize(id).height() > 60) {
                            menu = id;
                            return true;
                        }
                    }
                    return false;
                },
                10000);
            if (!menu) {
                continue;
            }
            QThread::msleep(500);
            picture(*menu).save(QDir(_shots).filePath(QStringLiteral("tray-menu.png")));
            const QSize size = windowSize(*menu);
            click(*menu, Spot{size.width() / 2, size.height() - kMenuLastItemFromBottom});
            if (_first.waitForFinished(30000)) {
                return true;
            }
        }
        return false;
    }

    QStringList profileFiles() {
        return QDir(_homeDir + QStringLiteral("/profiles"))
            .entryList({QStringLiteral("*.yaml"), QStringLiteral("*.yml")}, QDir::Files);
    }

    // The subscription address of `email`, as the account API gives it.
    QString subscribeUrl(const QString& email, const QString& password) {
        const QString api = _service->base() + QStringLiteral("/api/v1/");
        const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("email"), email},
                                                          {QStringLiteral("password"), password}})
                                    .toJson(QJsonDocument::Compact);
        const Outcome login =
            run(QStringLiteral("curl"),
                {QStringLiteral("-sS"), QStringLiteral("-H"),
                 QStringLiteral("Content-Type: application/json"), QStringLiteral("--data-binary"),
                 QString::fromUtf8(body), api + QStringLiteral("passport/auth/login")},
                QProcessEnvironment::systemEnvironment());
        const QString auth = QJsonDocument::fromJson(login.output.toUtf8())
                                 .object()
                                 .value(QStringLiteral("data"))
                                 .toObject()
                                 .value(QStringLiteral("auth_data"))
                                 .toString();
        const Outcome subscribe = run(
            QStringLiteral("curl"),
            {QStringLiteral("-sS"), QStringLiteral("-H"), QStringLiteral("Authorization: ") + auth,
             api + QStringLiteral("user/getSubscribe")},
            QProcessEnvironment::systemEnvironment());
        return QJsonDocument::fromJson(subscribe.output.toUtf8())
            .object()
            .value(QStringLiteral("data"))
            .toObject()
            .value(QStringLiteral("subscribe_url"))
            .toString();
    }

    QTemporaryDir _base;
    QString _setup, _shots, _prefix, _windowsHome, _installDir, _dataDir, _homeDir;
    QProcessEnvironment _env;
    testsupport::DevService* _service = nullptr;
    QProcess _first, _second;
};

TEST_F(WineJourney, InstallRegisterConnectHandOverALinkQuitAndUninstall) {
    // A new prefix, made whole before anything runs in it (its user's folders among it).
    const Outcome boot = wine({QStringLiteral("wineboot"), QStringLiteral("--init")}, 180000);
    ASSERT_EQ(boot.code, 0) << boot.output.toStdString();
    run(QStringLiteral(ORVANE_WINESERVER), {QStringLiteral("-w")}, _env, 180000);
    ASSERT_TRUE(QFileInfo::exists(_windowsHome)) << "no home folder " << _windowsHome.toStdString();

    // The installer, silently.
    const Outcome install = wine({_setup, QStringLiteral("/S")}, 300000);
    ASSERT_EQ(install.code, 0) << install.output.toStdString();
    const QString program = _installDir + QStringLiteral("/orvane.exe");
    ASSERT_TRUE(QFile::exists(program)) << "not installed: " << program.toStdString();
    ASSERT_TRUE(QFile::exists(_installDir + QStringLiteral("/libclash.dll")));
    const QString shortcut = _windowsHome + QStringLiteral(
                                                "/AppData/Roaming/Microsoft/Windows/Start Menu/"
                                                "Programs/Orvane加速器.lnk");
    EXPECT_TRUE(QFile::exists(shortcut)) << shortcut.toStdString();
    const Outcome scheme =
        wine({QStringLiteral("reg"), QStringLiteral("query"),
              QStringLiteral("HKCU\\Software\\Classes\\clash\\shell\\open\\command")});
    EXPECT_TRUE(scheme.output.contains(QStringLiteral("orvane.exe")))
        << scheme.output.toStdString();

    // The user's proxy settings before the program runs, and a core configuration with a mixed
    // port of this test's own (config.yaml is kept when it exists).
    for (const auto& [name, type, value] :
         {std::tuple{QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"),
                     QStringLiteral("0")},
          std::tuple{QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"), kPreviousServer}}) {
        const Outcome set = wine({QStringLiteral("reg"), QStringLiteral("add"), kInternetSettings,
                                  QStringLiteral("/v"), name, QStringLiteral("/t"), type,
                                  QStringLiteral("/d"), value, QStringLiteral("/f")});
        ASSERT_EQ(set.code, 0) << set.output.toStdString();
    }
    const int mixedPort = freePort();
    ASSERT_TRUE(QDir().mkpath(_homeDir));
    {
        QFile config(_homeDir + QStringLiteral("/config.yaml"));
        ASSERT_TRUE(config.open(QIODevice::WriteOnly));
        config.write("mixed-port: " + QByteArray::number(mixedPort) + "\n");
    }

    _service = new testsupport::DevService(QStringLiteral(ORVANE_DEVSERVICE),
                                           QStringLiteral(ORVANE_SOURCE_DIR));
    const QString serviceError = _service->start();
    ASSERT_TRUE(serviceError.isEmpty()) << serviceError.toStdString();

    // First start: the sign-in screen.
    _first.setProcessEnvironment(_env);
    _first.setProcessChannelMode(QProcess::MergedChannels);
    _first.start(QStringLiteral(ORVANE_WINE), {program});
    std::optional<WId> id;
    ASSERT_TRUE(waitFor([&] { return (id = window()).has_value(); }, 90000))
        << "no window titled " << kTitle.toStdString() << "\n"
        << QString::fromLocal8Bit(_first.readAll()).toStdString();
    // The start-up checks run, then the sign-in screen shows, its 登录 button in Material blue.
    ASSERT_TRUE(waitFor([&] { return isBlue(picture(*id), kSignInButton); }, 60000))
        << "no sign-in screen" << pictured(*id, QStringLiteral("sign-in.png"));
    const QImage signIn = settledPicture(*id, QStringLiteral("sign-in.png"));
    ASSERT_GT(testsupport::distinctColours(signIn), 50) << "the sign-in screen looks blank";
    EXPECT_GE(signIn.width(), 460);
    EXPECT_GE(signIn.height(), 600);

    // Registration through the screen; the subscription is imported and selected.
    const QString email = QStringLiteral("wine-%1@example.com")
                              .arg(QUuid::createUuid().toString(QUuid::Id128).left(8));
    const QString password = QStringLiteral("secret123");
    click(*id, kToRegistration);
    settledPicture(*id, QStringLiteral("registration.png"));
    type(*id, kRegisterAccount, email);
    type(*id, kRegisterPassword, password);
    type(*id, kRegisterConfirm, password);
    click(*id, kRegisterButton);
    ASSERT_TRUE(waitFor([&] { return !profileFiles().isEmpty(); }, 60000))
        << "the subscription was not imported"
        << pictured(*id, QStringLiteral("registration-failed.png"));
    QThread::sleep(2);
    settledPicture(*id, QStringLiteral("main-window.png"));

    // Connecting points WinINet at the mixed port.
    click(*id, kConnect);
    const QString expected = QStringLiteral("127.0.0.1:%1").arg(mixedPort);
    ASSERT_TRUE(waitFor(
        [&] {
            return proxyEnabled() && internetSetting(QStringLiteral("ProxyServer"))
                                         .value_or(QString())
                                         .contains(expected);
        },
        30000))
        << "ProxyServer: "
        << internetSetting(QStringLiteral("ProxyServer"))
               .value_or(QStringLiteral("(none)"))
               .toStdString();
    QThread::sleep(2);
    settledPicture(*id, QStringLiteral("main-window-connected.png"));

    // A body through the mixed port, from Linux.
    QTemporaryDir origin;
    QByteArray body(3 * 1024 * 1024, Qt::Uninitialized);
    QRandomGenerator(11).fillRange(reinterpret_cast<quint32*>(body.data()), body.size() / 4);
    {
        QFile file(origin.filePath(QStringLiteral("body.bin")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(body);
    }
    const int originPort = freePort();
    QProcess server;
    server.setWorkingDirectory(origin.path());
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.setStandardOutputFile(QProcess::nullDevice());
    server.start(QStringLiteral("python3"),
                 {QStringLiteral("-m"), QStringLiteral("http.server"), QString::number(originPort),
                  QStringLiteral("--bind"), QStringLiteral("127.0.0.1")});
    ASSERT_TRUE(waitFor(
        [&] {
            QTcpSocket socket;
            socket.connectToHost(QStringLiteral("127.0.0.1"), originPort);
            return socket.waitForConnected(200);
        },
        10000));
    const QString received = origin.filePath(QStringLiteral("received.bin"));
    const Outcome fetch =
        run(QStringLiteral("curl"),
            {QStringLiteral("-sS"), QStringLiteral("--max-time"), QStringLiteral("30"),
             QStringLiteral("-x"), QStringLiteral("http://") + expected, QStringLiteral("-o"),
             received, QStringLiteral("http://127.0.0.1:%1/body.bin").arg(originPort)},
            QProcessEnvironment::systemEnvironment());
    server.kill();
    server.waitForFinished(5000);
    ASSERT_EQ(fetch.code, 0) << fetch.output.toStdString();
    EXPECT_EQ(sha256File(received),
              QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex());

    // A second start with a link hands it to the first, which imports one more profile.
    const int before = static_cast<int>(profileFiles().size());
    QUrl link(QStringLiteral("clash://install-config"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("url"),
                       QString::fromLatin1(QUrl::toPercentEncoding(subscribeUrl(email, password))));
    query.addQueryItem(QStringLiteral("name"), QStringLiteral("链接导入"));
    link.setQuery(query);
    _second.setProcessEnvironment(_env);
    _second.setProcessChannelMode(QProcess::MergedChannels);
    _second.start(QStringLiteral(ORVANE_WINE), {program, link.toString(QUrl::FullyEncoded)});
    ASSERT_TRUE(_second.waitForFinished(60000)) << "the second start did not hand over and end";
    EXPECT_EQ(_second.exitCode(), 0) << QString::fromLocal8Bit(_second.readAll()).toStdString();
    // The program asks before it imports a link's profile.
    settledPicture(*id, QStringLiteral("link-dialog.png"));
    click(*id, kConfirmImport);
    EXPECT_TRUE(waitFor([&] { return profileFiles().size() > before; }, 30000))
        << "the link's profile was not imported";
    QThread::sleep(1);
    settledPicture(*id, QStringLiteral("link-imported.png"));

    // 退出 from the tray puts the user's proxy settings back and ends the program.
    EXPECT_TRUE(quitFromTray()) << "the program did not end";
    EXPECT_FALSE(proxyEnabled());
    EXPECT_EQ(internetSetting(QStringLiteral("ProxyServer")).value_or(QString()), kPreviousServer);

    // The uninstaller removes what the installer added and keeps the user's data.
    // It runs from a copy of itself in the temporary folder; the prefix's Wine server ends when
    // that has finished.
    const Outcome uninstall =
        wine({_installDir + QStringLiteral("/uninstall.exe"), QStringLiteral("/S")}, 120000);
    EXPECT_EQ(uninstall.code, 0) << uninstall.output.toStdString();
    run(QStringLiteral(ORVANE_WINESERVER), {QStringLiteral("-w")}, _env, 120000);
    EXPECT_FALSE(QFileInfo::exists(_installDir)) << "left behind: " << _installDir.toStdString();
    EXPECT_FALSE(QFile::exists(shortcut));
    const Outcome schemeAfter = wine({QStringLiteral("reg"), QStringLiteral("query"),
                                      QStringLiteral("HKCU\\Software\\Classes\\clash")});
    EXPECT_NE(schemeAfter.code, 0) << schemeAfter.output.toStdString();
    const Outcome entry =
        wine({QStringLiteral("reg"), QStringLiteral("query"),
              QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\"
                             "Uninstall\\Orvane")});
    EXPECT_NE(entry.code, 0) << entry.output.toStdString();
    EXPECT_TRUE(QFile::exists(_homeDir + QStringLiteral("/config.yaml"))) << "user data removed";
}

}  // namespace

int main(int argc, char** argv) {
    // Pictures of other programs' windows come from the X server itself.
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    const auto* unit = ::testing::UnitTest::GetInstance();
    return unit->test_to_run_count() > 0 && unit->skipped_test_count() == unit->test_to_run_count()
               ? kSkip
               : result;
}
