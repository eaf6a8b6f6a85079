// The settings screen in a window over the real core: the rows' values, each edit reaching
// config.yaml (or lumora.json) and the core's /configs, the port checks of the value dialog, the
// GeoIP button's states against a slow loopback server, the version check and sign-out.
#include "app/app_module.h"
#include "app/bean/lumora_config_bean.h"
#include "app/component/overlay_service.h"
#include "app/pages/router.h"
#include "app/pages/settings/mmdb_download.h"
#include "app/pages/settings/settings_page.h"
#include "app/platform/preferences.h"
#include "app/source/app_config.h"
#include "app/source/core_config.h"
#include "app/source/global_config_manager.h"
#include "app/source/request.h"
#include "app/source/startup_settings.h"
#include "app/utils/console.h"
#include "app/utils/version_compare.h"
#include "free_port.h"
#include "run_task.h"
#include "screen_fixture.h"
#include "scripted_http_server.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>
#include <QFile>
#include <QPointer>
#include <QTcpServer>
#include <QTemporaryDir>

using namespace std::chrono_literals;
using screentest::OpenedUrls;
using screentest::Screen;
using testsupport::RecordedRequest;
using testsupport::runTask;
using testsupport::ScriptedHttpServer;
using testsupport::spin;
using testsupport::spinUntil;

namespace {

using testsupport::freePort;

// Each test gets its own Screen over the running core. The two store pointers are borrowed from
// that screen, so they must not be used after it is gone. SetUp does not start the stores: a test
// that expects an edit to be saved has to call startStores first, while the others look only at
// the stores' state in memory.
class SettingsScreen : public ::testing::Test {
protected:
    void SetUp() override {
        screen = std::make_unique<Screen>(screentest::onRunningCore());
        core = screen->get<CoreConfig>();
        app = screen->get<AppConfig>();
    }
    // The program's start: the core's settings loaded and both stores saving their changes.
    void startStores() {
        // The load comes before init, and both delays are cut to 50 ms before the stores start, so
        // an edit is written well within the waits used below.
        runTask(core->asyncConfig());
        core->setReactionDelay(50ms);
        core->init();
        app->setSaveDelay(50ms);
        runTask(app->init());
    }
    // Callers assert the result, because the lookups that follow use the found items without a
    // null check.
    bool open() {
        return screen->open(QStringLiteral("/tab/settings/"), QStringLiteral("settingsPage"), 900,
                            1000);
    }
    SettingsPageState* state() {
        return screen->find<SettingsPageState>(QStringLiteral("pageState"));
    }
    // The visible title is part of the object name, so changing a label on the page also means
    // changing it in these tests.
    QQuickItem* row(const QString& title) {
        return screen->find<QQuickItem>(QStringLiteral("row-") + title);
    }
    // A missing row or label comes back as a placeholder text, so the comparison that fails says
    // which of the two was absent and no null item is touched.
    QString valueOf(const QString& title) {
        QQuickItem* r = row(title);
        if (!r) {
            return QStringLiteral("<no row>");
        }
        const auto labels = r->findChildren<QQuickItem*>(QStringLiteral("value"));
        return labels.isEmpty() ? QStringLiteral("<no value>")
                                : labels.first()->property("text").toString();
    }
    // Reads the file again on each call, which lets a polling caller see new writes. yaml-cpp
    // throws if the file cannot be opened or parsed.
    YAML::Node configYaml() {
        return YAML::LoadFile(
            (screentest::runningCore().home + QStringLiteral("/config.yaml")).toStdString());
    }
    // Waits until config.yaml and the core's own settings both satisfy `check`.
    template <class F>
    bool reached(const char* key, F check) {
        // Each round loads the file and asks the core once more. A key missing from the file, or a
        // failed request, counts as "not yet", so `check` runs only when it has both a defined
        // node and a live configuration. The 10 s limit covers the save delay and the core's
        // reload.
        return spinUntil(
            [&] {
                const YAML::Node yaml = configYaml()[key];
                const auto live = runTask(screen->get<Request>()->getConfigs());
                return yaml && live && check(yaml, *live);
            },
            10s);
    }

    std::unique_ptr<Screen> screen;
    CoreConfig* core = nullptr;
    AppConfig* app = nullptr;
};

TEST_F(SettingsScreen, UnsetValuesReadAsZeroOffRuleAndInfo) {
    ASSERT_TRUE(open());
    EXPECT_EQ(valueOf(QStringLiteral("Http & Socks")), QStringLiteral("7890"));
    EXPECT_EQ(valueOf(QStringLiteral("Redir")), QStringLiteral("0"));
    EXPECT_EQ(valueOf(QStringLiteral("Tproxy")), QStringLiteral("0"));
    EXPECT_FALSE(screen->find(QStringLiteral("allowLanSwitch"))->property("checked").toBool());
    EXPECT_FALSE(screen->find(QStringLiteral("ipv6Switch"))->property("checked").toBool());
    EXPECT_EQ(valueOf(QStringLiteral("代理模式")), QStringLiteral("Rule"));
    EXPECT_EQ(valueOf(QStringLiteral("日志等级")), QStringLiteral("INFO"));
    EXPECT_EQ(valueOf(QStringLiteral("MMDB Url")), LumoraConfig::defaultConfig().mmdbUrl);
    EXPECT_EQ(valueOf(QStringLiteral("延迟测试Url")), LumoraConfig::defaultConfig().delayTestUrl);
    EXPECT_TRUE(screen->find(QStringLiteral("autoUpdateSwitch"))->property("checked").toBool());
    EXPECT_EQ(valueOf(QStringLiteral("版本号")), ownVersion());
    // Every section in order.
    for (const char* title :
         {"账号退出", "Http & Socks", "Redir", "Tproxy", "允许局域网", "IPv6", "代理模式",
          "日志等级", "MMDB Url", "延迟测试Url", "自动更新订阅", "开机自启", "静默启动",
          "启动时自动连接", "官网", "客服地址", "导出诊断信息", "版本号"}) {
        EXPECT_NE(row(QString::fromUtf8(title)), nullptr) << title;
    }
    screen->screenshot(QStringLiteral("settings.png"));
}

// Works through the rows one after another on the same page and the same core, so each step starts
// from the values the earlier ones left. After each edit to a core setting the test waits for both
// the file and the core before it goes on.
TEST_F(SettingsScreen, EachEditReachesConfigYamlAndTheCore) {
    startStores();
    ASSERT_TRUE(open());
    const quint16 mixed = freePort();
    const quint16 redir = freePort();
    // Derived from redir so that the two always differ, since the dialog refuses a port another
    // row uses. A redir of 40000 gives 40001; 65535 has no successor in range, so 1025 is used.
    const quint16 tproxy = redir == 65535 ? 1025 : redir + 1;

    screen->click(row(QStringLiteral("Http & Socks")));
    // Button 1 confirms and button 0 cancels. The call returns the dialog's title, which for this
    // row is "Mixed" although the row is labelled "Http & Socks"; the refusal messages use the
    // same short name.
    EXPECT_EQ(screen->answerDialog(1, QString::number(mixed)), QStringLiteral("Mixed"));
    EXPECT_TRUE(reached("mixed-port", [&](const YAML::Node& y, const Config& c) {
        return y.as<int>() == mixed && c.mixedPort == mixed;
    }));
    screen->click(row(QStringLiteral("Redir")));
    EXPECT_EQ(screen->answerDialog(1, QString::number(redir)), QStringLiteral("Redir"));
    EXPECT_TRUE(reached("redir-port", [&](const YAML::Node& y, const Config& c) {
        return y.as<int>() == redir && c.redirPort == redir;
    }));
    screen->click(row(QStringLiteral("Tproxy")));
    EXPECT_EQ(screen->answerDialog(1, QString::number(tproxy)), QStringLiteral("Tproxy"));
    EXPECT_TRUE(reached("tproxy-port", [&](const YAML::Node& y, const Config& c) {
        return y.as<int>() == tproxy && c.tproxyPort == tproxy;
    }));
    // reached looks only at the file and the core; this checks that the row's own label has
    // followed the edit too.
    EXPECT_EQ(valueOf(QStringLiteral("Redir")), QString::number(redir));

    screen->click(screen->find<QQuickItem>(QStringLiteral("ipv6Switch")));
    EXPECT_TRUE(reached("ipv6", [](const YAML::Node& y, const Config& c) {
        return y.as<bool>() && c.ipv6 == true;
    }));
    screen->click(screen->find<QQuickItem>(QStringLiteral("allowLanSwitch")));
    EXPECT_TRUE(reached("allow-lan", [](const YAML::Node& y, const Config& c) {
        return y.as<bool>() && c.allowLan == true;
    }));
    // Switching back off matters because reached needs the key to be present: an explicit false
    // must be written, and dropping the key would not pass.
    screen->click(screen->find<QQuickItem>(QStringLiteral("allowLanSwitch")));
    EXPECT_TRUE(reached("allow-lan", [](const YAML::Node& y, const Config& c) {
        return !y.as<bool>() && c.allowLan == false;
    }));

    // The two sheets: a radio row each.
    screen->click(row(QStringLiteral("代理模式")));
    // An assertion, because the loop below takes the first visible sheet and there must be one.
    ASSERT_TRUE(
        spinUntil([&] { return !screen->findVisible(QStringLiteral("modeSheet")).isEmpty(); }));
    // A set, since only the presence of the choices is checked here, not their order. Children
    // without a text property merely add an empty string.
    QSet<QString> labels;
    QObject* global = nullptr;
    for (QQuickItem* choice :
         screen->findVisible(QStringLiteral("modeSheet")).first()->childItems()) {
        labels.insert(choice->property("text").toString());
        if (choice->property("text").toString() == QStringLiteral("Global")) {
            global = choice;
        }
    }
    EXPECT_TRUE(labels.contains(QStringLiteral("Rule")) &&
                labels.contains(QStringLiteral("Direct")));
    Screen::press(global);
    // The mode is written just as the sheet shows it, with a capital letter, unlike the log level
    // further down.
    EXPECT_TRUE(reached("mode", [](const YAML::Node& y, const Config& c) {
        return y.as<std::string>() == "Global" && c.mode == Mode::Global;
    }));
    EXPECT_EQ(valueOf(QStringLiteral("代理模式")), QStringLiteral("Global"));
    // The sheet has closed before the next one opens.
    QObject* sheet = screen->find(QStringLiteral("bottomSheet"));
    ASSERT_NE(sheet, nullptr);
    // Without this wait the next click could land while the old sheet still covers the page.
    ASSERT_TRUE(spinUntil([&] { return !sheet->property("visible").toBool(); }));

    screen->click(row(QStringLiteral("日志等级")));
    ASSERT_TRUE(
        spinUntil([&] { return !screen->findVisible(QStringLiteral("logLevelSheet")).isEmpty(); }));
    QObject* warning = nullptr;
    QStringList levels;
    // The choices may still be appearing when the sheet becomes visible, so the list is rebuilt
    // from nothing on each round until it holds five. The result of the wait is not checked,
    // because the comparison below fails with the actual list if the count was never reached.
    spinUntil([&] {
        levels.clear();
        const auto sheets = screen->findVisible(QStringLiteral("logLevelSheet"));
        for (QQuickItem* choice :
             sheets.isEmpty() ? QList<QQuickItem*>() : sheets.first()->childItems()) {
            // The sheet can have child items that are not choices; those have no text property and
            // must not be counted.
            if (choice->property("text").isValid()) {
                levels.append(choice->property("text").toString());
            }
            if (choice->property("text").toString() == QStringLiteral("WARNING")) {
                warning = choice;
            }
        }
        return levels.size() == 5;
    });
    // List equality also fixes the order, from the most detailed level to silence.
    EXPECT_EQ(levels, (QStringList{QStringLiteral("DEBUG"), QStringLiteral("INFO"),
                                   QStringLiteral("WARNING"), QStringLiteral("ERROR"),
                                   QStringLiteral("SILENT")}));
    Screen::press(warning);
    // The label is in capitals, but config.yaml must hold the lower-case name.
    EXPECT_TRUE(reached("log-level", [](const YAML::Node& y, const Config& c) {
        return y.as<std::string>() == "warning" && c.logLevel == LogLevel::warning;
    }));

    // The client's own addresses go to lumora.json.
    screen->click(row(QStringLiteral("延迟测试Url")));
    // Loopback addresses keep the test off the network; here they only have to be stored.
    EXPECT_EQ(screen->answerDialog(1, QStringLiteral("http://127.0.0.1:9/generate_204")),
              QStringLiteral("延迟测试Url"));
    screen->click(row(QStringLiteral("MMDB Url")));
    EXPECT_EQ(screen->answerDialog(1, QStringLiteral("http://127.0.0.1:9/mmdb/Country.mmdb")),
              QStringLiteral("MMDB Url"));
    const QString lumora = screentest::runningCore().home + QStringLiteral("/lumora.json");
    // Both addresses share one file, so they are checked in the same read: saving the second must
    // not lose the first.
    EXPECT_TRUE(spinUntil([&] {
        const LumoraConfig saved = LumoraConfig::formFile(lumora);
        return saved.delayTestUrl == QStringLiteral("http://127.0.0.1:9/generate_204") &&
               saved.mmdbUrl == QStringLiteral("http://127.0.0.1:9/mmdb/Country.mmdb");
    }));
}

struct PortRow {
    const char* name;
    const char* row;    // the row's title; its dialog has the same title but for the mixed port
    const char* title;  // the dialog's title
    const char* text;
    bool changes;
    const char* message;  // the refusal shown in the dialog opened again; empty for none
};

class PortChecks : public SettingsScreen, public ::testing::WithParamInterface<PortRow> {};

// Mixed 7890 and Redir 7892 are set; the row's port is typed in its dialog.
TEST_P(PortChecks, RefuseOutOfRangeAndTakenPortsInTheDialog) {
    const PortRow& p = GetParam();
    ConfigChanges ports;
    ports.mixedPort = 7890;
    ports.redirPort = 7892;
    core->setState(ports);
    const bool mixed = QString::fromUtf8(p.title) == QStringLiteral("Mixed");
    const bool redir = QString::fromUtf8(p.title) == QStringLiteral("Redir");
    auto value = [&]() -> std::optional<qint64> {
        return mixed   ? core->clash().mixedPort
               : redir ? core->clash().redirPort
                       : core->clash().tproxyPort;
    };
    const std::optional<qint64> before = value();
    ASSERT_TRUE(open());
    screen->click(row(QString::fromUtf8(p.row)));
    QString firstMessage;
    EXPECT_EQ(screen->answerDialog(1, QString::fromUtf8(p.text), &firstMessage),
              QString::fromUtf8(p.title));
    EXPECT_TRUE(firstMessage.isEmpty());
    if (*p.message) {
        QString message;
        EXPECT_EQ(screen->answerDialog(0, std::nullopt, &message), QString::fromUtf8(p.title))
            << "the dialog opens again";
        EXPECT_EQ(message, QString::fromUtf8(p.message));
    } else {
        EXPECT_EQ(screen->get<OverlayService>()->openDialogCount(), 0);
    }
    const qint64 typed = QString::fromUtf8(p.text).toLongLong();
    if (p.changes) {
        EXPECT_TRUE(spinUntil([&] { return value() == typed; }));
    } else {
        spin(50ms);
        EXPECT_EQ(value(), before);
    }
    if (!mixed) {
        EXPECT_EQ(core->clash().mixedPort, 7890);
    }
    if (!redir) {
        EXPECT_EQ(core->clash().redirPort, 7892);
    }
    EXPECT_TRUE(screen->snacks().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Ports, PortChecks,
    ::testing::Values(
        PortRow{"accepted", "Tproxy", "Tproxy", "7893", true, ""},
        PortRow{"notANumber", "Tproxy", "Tproxy", "abc", false, ""},
        PortRow{"zeroIsOff", "Tproxy", "Tproxy", "0", true, ""},
        PortRow{"redirZeroIsOff", "Redir", "Redir", "0", true, ""},
        PortRow{"mixedZero", "Http & Socks", "Mixed", "0", false, "端口必须在 1 到 65535 之间"},
        PortRow{"aboveRange", "Tproxy", "Tproxy", "65536", false,
                "端口必须在 0 到 65535 之间（0 为关闭）"},
        PortRow{"negative", "Tproxy", "Tproxy", "-5", false,
                "端口必须在 0 到 65535 之间（0 为关闭）"},
        PortRow{"mixedAboveRange", "Http & Socks", "Mixed", "65536", false,
                "端口必须在 1 到 65535 之间"},
        PortRow{"sameAsMixed", "Tproxy", "Tproxy", "7890", false, "端口 7890 已被 Mixed 使用"},
        PortRow{"sameAsRedir", "Tproxy", "Tproxy", "7892", false, "端口 7892 已被 Redir 使用"},
        PortRow{"highest", "Tproxy", "Tproxy", "65535", true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A Redir port once set can be switched off again, in config.yaml and in the core, and both
// listeners may be off together.
TEST_F(SettingsScreen, RedirAndTproxySwitchOffWithZero) {
    startStores();
    ASSERT_TRUE(open());
    const quint16 redir = freePort();
    screen->click(row(QStringLiteral("Redir")));
    EXPECT_EQ(screen->answerDialog(1, QString::number(redir)), QStringLiteral("Redir"));
    ASSERT_TRUE(reached("redir-port", [&](const YAML::Node& y, const Config& c) {
        return y.as<int>() == redir && c.redirPort == redir;
    }));
    screen->click(row(QStringLiteral("Redir")));
    EXPECT_EQ(screen->answerDialog(1, QStringLiteral("0")), QStringLiteral("Redir"));
    EXPECT_TRUE(reached("redir-port", [&](const YAML::Node& y, const Config& c) {
        return y.as<int>() == 0 && c.redirPort.value_or(0) == 0;
    }));
    EXPECT_EQ(valueOf(QStringLiteral("Redir")), QStringLiteral("0"));
    screen->click(row(QStringLiteral("Tproxy")));
    EXPECT_EQ(screen->answerDialog(1, QStringLiteral("0")), QStringLiteral("Tproxy"));
    EXPECT_TRUE(reached("tproxy-port", [&](const YAML::Node& y, const Config& c) {
        return y.as<int>() == 0 && c.tproxyPort.value_or(0) == 0;
    }));
    EXPECT_EQ(screen->get<OverlayService>()->openDialogCount(), 0);
}

TEST_F(SettingsScreen, AnEmptyValueDialogCannotBeConfirmed) {
    ASSERT_TRUE(open());
    screen->click(row(QStringLiteral("Redir")));
    // An empty string is passed as the text, unlike std::nullopt, which gives no text at all.
    // Button 1 is then pressed on the empty field.
    screen->answerDialog(1, QString());
    // There is no event to wait for when nothing should happen, so the dialog gets 100 ms in which
    // it could wrongly close.
    spin(100ms);
    EXPECT_EQ(screen->get<OverlayService>()->openDialogCount(), 1) << "still open";
    EXPECT_FALSE(core->clash().redirPort.has_value());
}

// A GeoIP server that sends the headers and half the body, then waits for the test.
class SlowMmdb {
public:
    // announceSize decides whether the client can work out a fraction. The handler keeps `this`,
    // so the object must stay where it was built for as long as the server can take requests.
    explicit SlowMmdb(bool announceSize) : _announceSize(announceSize) {
        server.setHandler([this](const RecordedRequest&, QTcpSocket* socket) {
            ++requests;
            // Without a size the body comes in chunks, so a connection broken off is a
            // failure and not the end of the body.
            socket->write(
                _announceSize
                    ? QByteArray("HTTP/1.1 200 OK\r\nContent-Length: ") +
                          QByteArray::number(body.size()) + "\r\n\r\n"
                    : QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"));
            // Half of the 256 KiB body is 131072 bytes. With a known size they go out bare;
            // otherwise they form one chunk headed by the hexadecimal length "20000".
            socket->write(piece(body.left(body.size() / 2)));
            socket->flush();
            // The latest request wins, so after a retry finish and breakOff act on the new
            // connection.
            current = socket;
        });
    }
    // Sends the second half. With a known size the client can count the bytes and stop there; a
    // chunked body also needs the zero-length chunk, or the download would go on waiting. Nothing
    // happens if no request has come or its socket is gone.
    void finish() {
        if (current) {
            current->write(piece(body.mid(body.size() / 2)));
            if (!_announceSize) {
                current->write("0\r\n\r\n");
            }
        }
    }
    // Chunked framing is the length in hexadecimal, a line break, the bytes and another line
    // break.
    QByteArray piece(const QByteArray& bytes) const {
        return _announceSize ? bytes
                             : QByteArray::number(bytes.size(), 16) + "\r\n" + bytes + "\r\n";
    }
    // abort closes the socket at once, so the client loses the connection halfway through the
    // body.
    void breakOff() {
        if (current) {
            current->abort();
        }
    }

    ScriptedHttpServer server;
    QByteArray body = QByteArray(256 * 1024, 'm');
    // A QPointer turns null by itself when the socket is deleted, which is what the checks in
    // finish and breakOff rely on.
    QPointer<QTcpSocket> current;
    int requests = 0;

private:
    bool _announceSize;
};

TEST_F(SettingsScreen, TheMmdbButtonNeverStartsASecondDownload) {
    SlowMmdb mmdb(true);
    LumoraConfigChanges address;
    address.mmdbUrl = mmdb.server.url(QStringLiteral("/mmdb/Country.mmdb"));
    app->setState(address);
    ASSERT_TRUE(open());
    auto button = [&] { return screen->find<QQuickItem>(QStringLiteral("mmdbButton")); };
    EXPECT_EQ(button()->property("look").toString(), QStringLiteral("idle"));

    screen->click(button());
    ASSERT_TRUE(spinUntil(
        [&] { return button()->property("look").toString() == QStringLiteral("progress"); }));
    ASSERT_TRUE(spinUntil([&] { return button()->property("fraction").toDouble() >= 0.5; }));
    screen->click(button());
    EXPECT_TRUE(screen->waitForSnack(QStringLiteral("下载中，请稍等")));

    // The screen built anew still sees the running download.
    screen->open(QStringLiteral("/tab/profiles/"), QStringLiteral("profilesPage"));
    ASSERT_TRUE(open());
    EXPECT_EQ(button()->property("look").toString(), QStringLiteral("progress"));
    screen->click(button());
    EXPECT_TRUE(screen->waitForSnack(QStringLiteral("下载中，请稍等")));
    spin(100ms);
    EXPECT_EQ(mmdb.requests, 1);

    mmdb.finish();
    EXPECT_TRUE(screen->waitForSnack(QStringLiteral("下载完成，请重启应用以启用新的MMDB")));
    EXPECT_EQ(button()->property("look").toString(), QStringLiteral("done"));
    QFile file(screen->get<MmdbDownload>()->targetPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), mmdb.body);
}

// After one download has finished the button does not stay "done": a press fetches the file
// again, and a new address turns the button back to idle for a download from there.
TEST_F(SettingsScreen, TheMmdbButtonDownloadsAgainAfterADownloadHasFinished) {
    SlowMmdb first(true);
    LumoraConfigChanges address;
    address.mmdbUrl = first.server.url(QStringLiteral("/mmdb/Country.mmdb"));
    app->setState(address);
    ASSERT_TRUE(open());
    auto button = [&] { return screen->find<QQuickItem>(QStringLiteral("mmdbButton")); };
    auto look = [&] { return button()->property("look").toString(); };
    auto downloadFrom = [&](SlowMmdb& server, int requests) {
        screen->clearSnacks();
        screen->click(button());
        EXPECT_TRUE(spinUntil([&] { return server.requests == requests && server.current; }));
        server.finish();
        EXPECT_TRUE(screen->waitForSnack(QStringLiteral("下载完成，请重启应用以启用新的MMDB")));
        EXPECT_EQ(look(), QStringLiteral("done"));
    };
    downloadFrom(first, 1);
    downloadFrom(first, 2);

    SlowMmdb second(true);
    second.body = QByteArray(64 * 1024, 'n');
    screen->click(row(QStringLiteral("MMDB Url")));
    EXPECT_EQ(screen->answerDialog(1, second.server.url(QStringLiteral("/mmdb/Country.mmdb"))),
              QStringLiteral("MMDB Url"));
    EXPECT_TRUE(spinUntil([&] { return look() == QStringLiteral("idle"); }));
    downloadFrom(second, 1);
    QFile file(screen->get<MmdbDownload>()->targetPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), second.body);
    EXPECT_EQ(first.requests, 2);
}

// Without a Content-Length there is no fraction to show, so the button looks "busy" instead of
// "progress". The connection is then cut halfway, and the file already in place must survive until
// a later attempt has succeeded.
TEST_F(SettingsScreen, AnMmdbDownloadOfUnknownSizeAndAFailureKeepThePreviousFile) {
    SlowMmdb mmdb(false);
    LumoraConfigChanges address;
    address.mmdbUrl = mmdb.server.url(QStringLiteral("/mmdb/Country.mmdb"));
    app->setState(address);
    const QString target = screen->get<MmdbDownload>()->targetPath();
    {
        // The inner block closes the file, and so flushes it, before the download can touch the
        // same path.
        QFile previous(target);
        ASSERT_TRUE(previous.open(QIODevice::WriteOnly));
        previous.write("previous database");
    }
    ASSERT_TRUE(open());
    auto button = [&] { return screen->find<QQuickItem>(QStringLiteral("mmdbButton")); };

    screen->click(button());
    // The server must hold the connection before breakOff can cut it.
    ASSERT_TRUE(spinUntil([&] { return mmdb.current != nullptr; }));
    ASSERT_TRUE(
        spinUntil([&] { return button()->property("look").toString() == QStringLiteral("busy"); }));
    screen->click(button());
    EXPECT_TRUE(screen->waitForSnack(QStringLiteral("下载中，请稍等")));
    spin(100ms);
    EXPECT_EQ(mmdb.requests, 1);

    // Removes the "still downloading" message, so that the wait for any snack below can only be
    // met by the failure.
    screen->clearSnacks();
    mmdb.breakOff();
    ASSERT_TRUE(spinUntil(
        [&] { return button()->property("look").toString() == QStringLiteral("failed"); }));
    EXPECT_TRUE(spinUntil([&] { return !screen->snacks().isEmpty(); }));
    QFile kept(target);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("previous database"));
    // Closed so that it can be opened again further down; that second open reads what then lies at
    // the path, from the start.
    kept.close();

    // After a failure a press tries again.
    screen->click(button());
    // The handler raises the count and stores the socket in one call, so once 2 is seen, finish
    // writes to the second connection.
    ASSERT_TRUE(spinUntil([&] { return mmdb.requests == 2; }));
    mmdb.finish();
    ASSERT_TRUE(
        spinUntil([&] { return button()->property("look").toString() == QStringLiteral("done"); }));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), mmdb.body);
}

// `reply` is either a JSON body or, when it starts with "HTTP/", a complete response. "OWN" in the
// reply or in the snack stands for the program's version.
struct VersionRow {
    const char* name;
    QByteArray reply;
    const char* snack;  // empty: nothing shown
    bool offersDownload;
};

class VersionCheck : public SettingsScreen, public ::testing::WithParamInterface<VersionRow> {};

TEST_P(VersionCheck, ComparesTheReleaseWithTheOwnVersion) {
    const VersionRow& v = GetParam();
    ScriptedHttpServer releases;
    const QByteArray reply = QByteArray(v.reply).replace("OWN", ownVersion().toUtf8());
    releases.setHandler([&](const RecordedRequest&, QTcpSocket* socket) {
        socket->write(reply.startsWith("HTTP/") ? reply : ScriptedHttpServer::response(200, reply));
    });
    OpenedUrls opened;
    ASSERT_TRUE(open());
    state()->setReleaseLookupUrl(releases.url(QStringLiteral("/api/v1/releases/latest")));
    Screen::press(row(QStringLiteral("版本号")));  // below the fold
    ASSERT_TRUE(spinUntil([&] { return releases.requests().size() == 1; }));
    if (*v.snack) {
        EXPECT_TRUE(screen->waitForSnack(
            QString::fromUtf8(v.snack).replace(QStringLiteral("OWN"), ownVersion())))
            << screen->snacks().join(QLatin1Char('|')).toStdString();
    } else {
        spin(300ms);
        EXPECT_TRUE(screen->snacks().isEmpty());
    }
    if (v.offersDownload) {
        screen->pressSnackAction();
        ASSERT_EQ(opened.urls().size(), 1);
        EXPECT_EQ(opened.urls()[0].toString(),
                  state()->serviceUrl() + QStringLiteral("/releases/latest"));
    }
}

// A leading "v" does not count in the comparison, but the message shows the tag as it was sent. An
// older release is treated like the same one. A reply without a tag and a server error both pass
// in silence.
INSTANTIATE_TEST_SUITE_P(
    Releases, VersionCheck,
    ::testing::Values(
        VersionRow{"same", R"({"tag_name":"OWN"})", "当前已经是最新版本！", false},
        VersionRow{"sameWithV", R"({"tag_name":"vOWN"})", "当前已经是最新版本！", false},
        VersionRow{"newer", R"({"tag_name":"v99.0.0"})", "最新版本号为: v99.0.0", true},
        VersionRow{"older", R"({"tag_name":"0.0.1"})", "当前已经是最新版本！", false},
        VersionRow{"noTag", R"({"message":"Not Found"})", "", false},
        VersionRow{"serverError", "HTTP/1.1 500 X\r\nContent-Length: 0\r\n\r\n", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The three start rows: "开机自启" writes and removes the login entry for real (in a configuration
// folder of the test's own), the two switches are preferences a new run reads back.
TEST_F(SettingsScreen, TheStartRowsWriteTheLoginEntryAndThePreferences) {
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    struct EnvReset {
        ~EnvReset() { qunsetenv("XDG_CONFIG_HOME"); }
    } envReset;
    ASSERT_TRUE(open());
    const QString entry = config.path() + QStringLiteral("/autostart/orvane.desktop");
    auto switchNamed = [&](const char* name) {
        return screen->find<QQuickItem>(QString::fromLatin1(name));
    };
    for (const char* name : {"autostartSwitch", "quietStartSwitch", "autoConnectSwitch"}) {
        ASSERT_NE(switchNamed(name), nullptr) << name;
        EXPECT_FALSE(switchNamed(name)->property("checked").toBool()) << name << " is off at first";
    }
    Screen::press(row(QStringLiteral("开机自启")));
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(entry); }));
    QFile file(entry);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().contains(" --autostart\n"));
    EXPECT_TRUE(
        spinUntil([&] { return switchNamed("autostartSwitch")->property("checked").toBool(); }));
    Screen::press(row(QStringLiteral("静默启动")));
    Screen::press(row(QStringLiteral("启动时自动连接")));
    EXPECT_TRUE(spinUntil([&] {
        return switchNamed("quietStartSwitch")->property("checked").toBool() &&
               switchNamed("autoConnectSwitch")->property("checked").toBool();
    }));
    StartupSettings nextRun(std::make_shared<Preferences>(
                                screen->get<AppEnvironment>()->preferences()->fileName(), nullptr),
                            QStringLiteral("/usr/bin/orvane"));
    EXPECT_TRUE(nextRun.quietStart());
    EXPECT_TRUE(nextRun.autoConnect());
    EXPECT_TRUE(nextRun.autostart());

    Screen::press(row(QStringLiteral("开机自启")));
    EXPECT_TRUE(spinUntil([&] { return !QFile::exists(entry); }));
    EXPECT_TRUE(
        spinUntil([&] { return !switchNamed("autostartSwitch")->property("checked").toBool(); }));
    EXPECT_TRUE(screen->snacks().isEmpty())
        << screen->snacks().join(QLatin1Char('|')).toStdString();
}

TEST_F(SettingsScreen, TheLinksOpenInTheBrowser) {
    OpenedUrls opened;
    ASSERT_TRUE(open());
    Screen::press(row(QStringLiteral("官网")));  // below the fold, as the next
    Screen::press(row(QStringLiteral("客服地址")));
    ASSERT_EQ(opened.urls().size(), 2);
    EXPECT_EQ(opened.urls()[0], QUrl(state()->homeUrl()));
    EXPECT_EQ(opened.urls()[1], QUrl(state()->serviceUrl()));
}

// --- a cloud configuration that names addresses the client must not use ---

QByteArray cloudDocument(const QString& site, const QString& api) {
    JsonObject o;
    o["baseURL"] = api.toStdString();
    o["websiteURL"] = site.toStdString();
    for (const char* key : {"baseDYURL", "mainregisterURL", "paymentURL", "telegramurl", "kefuurl",
                            "ysxyurl", "yhxyurl"}) {
        o[key] =
            (QStringLiteral("https://www.good.test/") + QString::fromLatin1(key)).toStdString();
    }
    for (const char* key : {"crisptoken", "disabletime", "message"}) {
        o[key] = "x";
    }
    o["banners"] = JsonArray();
    o["code"] = 1;
    return JsonMapping::dumpCompact(o);
}

struct BadDocument {
    const char* name;
    const char* site;
    const char* api;
    const char* field;  // the field the console line names
};

class RefusedCloud : public SettingsScreen, public ::testing::WithParamInterface<BadDocument> {
protected:
    void SetUp() override {}  // the screen comes with the cloud store
};

TEST_P(RefusedCloud, KeepsTheCacheAndTheScreenShowsTheOldAddresses) {
    const BadDocument& row = GetParam();
    ScriptedHttpServer server;
    server.setHandler(ScriptedHttpServer::always(ScriptedHttpServer::response(
        200, cloudDocument(QString::fromUtf8(row.site), QString::fromUtf8(row.api)),
        {{"Content-Type", "application/json"}})));
    testsupport::TestContainer::Options options = screentest::onRunningCore();
    const QString cache = options.homeDir + QStringLiteral("/cloud_config_cache.json");
    const QByteArray good = cloudDocument(QStringLiteral("https://www.good.test"),
                                          QStringLiteral("https://api.good.test/api/v1/"));
    {
        QFile file(cache);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(good);
    }
    GlobalConfigManager::Options cloudOptions;
    cloudOptions.addresses = {
        {QStringLiteral("主地址"), QUrl(server.url(QStringLiteral("/vnn-pc.json")))}};
    cloudOptions.cacheFile = cache;
    HttpClient http;  // the store holds it weakly
    auto cloud = std::make_unique<GlobalConfigManager>(http, cloudOptions);
    QStringList lines;
    setConsoleSink([&](const QString& line) { lines.append(line); });
    runTask(cloud->init());
    setConsoleSink({});
    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_TRUE(lines.contains(
        QStringLiteral("主地址 请求失败: Exception: 云端配置包含无效地址（") +
        QString::fromUtf8(row.field) + QStringLiteral(" 不是 http 或 https 地址: ") +
        QString::fromUtf8(std::string_view(row.field) == "baseURL" ? row.api : row.site) +
        QStringLiteral("）")))
        << lines.join(QLatin1Char('\n')).toStdString();
    QFile file(cache);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), good) << "the good cache stays byte for byte";
    EXPECT_EQ(cloud->baseApiUrl(), QStringLiteral("https://api.good.test/api/v1/"));

    options.cloud = std::move(cloud);
    screen = std::make_unique<Screen>(std::move(options));
    core = screen->get<CoreConfig>();
    app = screen->get<AppConfig>();
    ASSERT_TRUE(open());
    EXPECT_EQ(valueOf(QStringLiteral("官网")), QStringLiteral("https://www.good.test"));
    EXPECT_EQ(state()->homeUrl(), QStringLiteral("https://www.good.test"));
    screen.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Documents, RefusedCloud,
    ::testing::Values(BadDocument{"javascript", "javascript:alert(document.cookie)",
                                  "https://api.good.test/api/v1/", "websiteURL"},
                      BadDocument{"file", "https://www.good.test", "file:///etc/passwd", "baseURL"},
                      BadDocument{"noHost", "https:///releases", "https://api.good.test/api/v1/",
                                  "websiteURL"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsScreen, SignOutEndsOnTheSignInScreenWithNoWayBack) {
    QStringList lines;
    setConsoleSink([&](const QString& line) { lines.append(line); });
    // A failed ASSERT returns early, and the sink refers to `lines`. This object is declared after
    // the list and so destroyed before it, which removes the sink in time on each way out.
    struct SinkReset {
        ~SinkReset() { setConsoleSink({}); }
    } sinkReset;
    ASSERT_TRUE(open());
    // "取消" keeps everything.
    screen->click(row(QStringLiteral("账号退出")));
    QString text;
    EXPECT_EQ(screen->answerDialog(0, std::nullopt, &text), QStringLiteral("确认退出"));
    EXPECT_EQ(text, QStringLiteral("确定要退出当前账号吗？"));
    EXPECT_TRUE(screen->get<Router>()->currentPath().startsWith(QStringLiteral("/tab/settings")));

    screen->click(row(QStringLiteral("账号退出")));
    EXPECT_EQ(screen->answerDialog(1), QStringLiteral("确认退出"));
    ASSERT_TRUE(spinUntil([&] { return screen->find(QStringLiteral("loginStub")) != nullptr; }));
    EXPECT_TRUE(screen->waitForSnack(QStringLiteral("已退出登录")));
    Router* router = screen->get<Router>();
    // The sign-in page must be the only entry, so that going back cannot lead to a signed-in
    // screen.
    EXPECT_EQ(router->stack(), QStringList{QStringLiteral("/auth/login")});
    EXPECT_FALSE(router->canPop());
    // The closing lines may come after the sign-in page has appeared, so the test waits for the
    // count before comparing.
    ASSERT_TRUE(spinUntil([&] { return lines.size() >= 5; }));
    // An exact comparison: the steps must come in this order, and the cancelled attempt above must
    // have logged nothing.
    EXPECT_EQ(lines, (QStringList{QStringLiteral("=== 开始退出登录流程 ==="),
                                  QStringLiteral("=== AuthManager.logout() 完成 ==="),
                                  QStringLiteral("=== 开始清除路由栈 ==="),
                                  QStringLiteral("=== 路由栈清除完成 ==="),
                                  QStringLiteral("=== 退出登录流程完全结束 ===")}));
}

}  // namespace
