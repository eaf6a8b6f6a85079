// The home screen's state without a window: the user card's texts, whether the client counts as
// connected, the connect control's clicks in both modes with their busy phase and failures, the
// TUN switch, the plan's traffic and warnings, and the connection the next start restores;
// against a scripted account service and core controller on loopback, with the desktop's proxy
// settings in memory.
#include "app/pages/home/home_page.h"
#include "../../source/account/account_fixture.h"
#include "app/app_module.h"
#include "app/bean/profile_url_bean.h"
#include "app/bean/subscribe_bean.h"
#include "app/component/overlay_service.h"
#include "app/pages/index/auto_connect.h"
#include "app/platform/preferences.h"
#include "app/source/app_config.h"
#include "app/source/core_config.h"
#include "app/source/startup_settings.h"
#include "memory_system_proxy.h"

#include <gtest/gtest.h>
#include <QSignalSpy>

#include <ctime>

using namespace std::chrono_literals;
using testsupport::AccountFixture;
using testsupport::MemorySystemProxy;
using testsupport::RecordedRequest;
using testsupport::runTask;
using testsupport::ScriptedHttpServer;
using testsupport::spinUntil;

namespace {

// The core's controller as the tests script it: GET /configs answers `configs`; PATCH answers
// `patchStatus` with `patchMessage`, and a TUN patch that succeeds switches TUN in `configs`.
struct HomeFixture : AccountFixture {
    // This is the controller's side of the state. A test that edits it runs asyncConfig() to bring
    // the client's copy in line.
    QByteArray configs = R"({"mixed-port":7890,"mode":"Rule"})";
    int patchStatus = 204;
    QByteArray patchMessage;
    QList<QByteArray> patches;
    // Shared with the proxy setter that the app takes over, so a test can still read the settings
    // and calls, or make the desktop refuse, afterwards.
    std::shared_ptr<MemorySystemProxy::Desktop> desktop =
        std::make_shared<MemorySystemProxy::Desktop>();
    QStringList snacks;
    AppConfig* app = nullptr;
    CoreConfig* core = nullptr;
    HomePageState state;

    // The scripted controller, the in-memory desktop and the snack listener are all in place
    // before the state is attached last, so nothing the state starts can miss them.
    HomeFixture() {
        controller = [this](const RecordedRequest& r, QTcpSocket* s) {
            if (r.method == "GET" && r.target == "/configs") {
                s->write(ScriptedHttpServer::response(200, configs));
            } else if (r.method == "PATCH" && r.target == "/configs") {
                patches << r.body;
                // A refusal returns before `configs` is touched, so the core's TUN stays as it was
                // and a later GET still says so.
                if (patchStatus != 204) {
                    s->write(ScriptedHttpServer::response(
                        patchStatus, "{\"message\":\"" + patchMessage + "\"}"));
                    return;
                }
                // The body is searched as text: a patch that names "tun" switches it on if "true"
                // occurs in it and off otherwise. Other patches are accepted without any effect on
                // `configs`.
                if (r.body.contains("\"tun\"")) {
                    const bool on = r.body.contains("true");
                    configs = on ? R"({"mixed-port":7890,"tun":{"enable":true}})"
                                 : R"({"mixed-port":7890,"tun":{"enable":false}})";
                }
                s->write("HTTP/1.1 204 No Content\r\n\r\n");
            } else {
                s->write("HTTP/1.1 204 No Content\r\n\r\n");
            }
        };
        app = program->get<AppConfig>();
        core = program->get<CoreConfig>();
        app->setSystemProxySetter(std::make_unique<MemorySystemProxy>(desktop));
        auto* overlay = program->get<OverlayService>();
        QObject::connect(overlay, &OverlayService::snackBarRequested, overlay,
                         [this](int, const QString& text) { snacks << text; });
        // Keeps the wait for the end of the busy phase short. Tests check that phase right after
        // click(), before they run the event loop again.
        state.setBusyDelay(50ms);
        state.attach(program->container());
    }

    void signIn() {
        runTask(auth->login(QStringLiteral("user@example.com"), testsupport::kPassword));
    }

    // Changes the chosen mode directly, without changeTun() and the notice it shows when switching
    // on.
    void setTunIf(bool value) {
        LumoraConfigChanges changes;
        changes.tunIf = value;
        app->setState(changes);
    }
};

// Local dates are those of a zone at or east of UTC, whatever the machine says.
class Home : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        qputenv("TZ", "Asia/Shanghai");
        // Makes the C library read the new zone; it has to happen before a test turns a time into
        // a local date.
        tzset();
    }
};

// A missing subscription and one without an expiry both read as unknown, while an expiry of 0 is a
// real time and gives 1970-01-01.
TEST_F(Home, FormatsTheExpiryAsALocalDate) {
    EXPECT_EQ(HomePageState::formatExpireTime(nullptr), QStringLiteral("未知"));
    SubscribeData data;
    EXPECT_EQ(HomePageState::formatExpireTime(&data), QStringLiteral("未知"));
    // Shanghai is eight hours ahead: 1741276800 + 28800 = 1741305600, so the third case is local
    // midnight, the first second of the 7th. The last value does not fit in 32 bits, so the
    // seconds must stay 64 bits wide all the way.
    const struct {
        qint64 seconds;
        const char* text;
    } cases[] = {
        {0, "1970-01-01"},
        {1741305600, "2025-03-07"},  // 2025-03-07 00:00 UTC, 08:00 in Shanghai
        {1741276800, "2025-03-07"},  // 2025-03-06 16:00 UTC: already the 7th in Shanghai
        {1893456000, "2030-01-01"},
        {253402214400, "9999-12-31"},
    };
    for (const auto& c : cases) {
        data.expiredAt = c.seconds;
        EXPECT_EQ(HomePageState::formatExpireTime(&data), QString::fromLatin1(c.text)) << c.seconds;
    }
}

// Signing in alone yields the e-mail address; plan name and expiry stay unknown until
// fetchSubscribeInfo() has brought the subscription.
TEST_F(Home, TheUserCardFollowsTheAccount) {
    HomeFixture f;
    EXPECT_FALSE(f.state.loggedIn());
    EXPECT_EQ(f.state.planName(), QStringLiteral("未知"));
    EXPECT_EQ(f.state.expireText(), QStringLiteral("未知"));

    f.signIn();
    EXPECT_TRUE(f.state.loggedIn());
    EXPECT_EQ(f.state.email(), QStringLiteral("user@example.com"));
    EXPECT_EQ(f.state.planName(), QStringLiteral("未知")) << "no subscription data yet";
    EXPECT_EQ(f.state.expireText(), QStringLiteral("未知"));

    // Created after the sign-in, so only signals caused by the fetch are counted.
    QSignalSpy user(&f.state, &HomePageState::userChanged);
    runTask(f.auth->fetchSubscribeInfo());
    EXPECT_GE(user.count(), 1);
    EXPECT_EQ(f.state.planName(), QStringLiteral("标准套餐"));
    EXPECT_EQ(f.state.expireText(), QStringLiteral("2030-01-01"));
}

// The connected state is worked out from the chosen mode: with TUN chosen the core's TUN decides,
// otherwise the system proxy does. Here the proxy stays set throughout, so the state goes on, off
// when TUN is chosen, on once the core reports TUN, and stays on when the choice returns to the
// proxy.
TEST_F(Home, ConnectedFollowsTheChosenMode) {
    HomeFixture f;
    EXPECT_FALSE(f.state.idOpen());
    EXPECT_EQ(f.state.statusText(), QStringLiteral("VPN已断开连接"));
    runTask(f.app->openProxy());
    EXPECT_TRUE(f.state.idOpen());
    EXPECT_EQ(f.state.statusText(), QStringLiteral("VPN已成功连接"));
    // TUN chosen while the core's TUN is off: not connected, without any click.
    QSignalSpy changed(&f.state, &HomePageState::stateChanged);
    f.setTunIf(true);
    EXPECT_GE(changed.count(), 1);
    EXPECT_FALSE(f.state.idOpen());
    EXPECT_EQ(f.state.statusText(), QStringLiteral("VPN已断开连接"));
    f.configs = R"({"mixed-port":7890,"tun":{"enable":true}})";
    runTask(f.core->asyncConfig());
    EXPECT_TRUE(f.state.idOpen());
    f.setTunIf(false);
    EXPECT_TRUE(f.state.idOpen()) << "the system proxy is still set";
}

TEST_F(Home, AClickConnectsAndTheNextDisconnectsThroughTheSystemProxy) {
    HomeFixture f;
    // Kept to show that disconnecting puts back the settings found before the connection, not
    // merely some disabled state.
    const ProxySettings before = f.desktop->settings;
    // click() returns while the work is still under way, so the busy phase can be seen here; the
    // tests that need only the outcome wait on runClick() instead.
    f.state.click();
    EXPECT_TRUE(f.state.connecting());
    EXPECT_EQ(f.state.statusText(), QStringLiteral("正在连接VPN..."));
    // A second click in the busy phase is ignored: one toggle only.
    f.state.click();
    ASSERT_TRUE(spinUntil([&] { return !f.state.connecting(); }, 5s));
    EXPECT_TRUE(f.state.idOpen());
    EXPECT_TRUE(f.app->systemProxy());
    EXPECT_EQ(f.desktop->settings.value(QStringLiteral("http")), QStringLiteral("127.0.0.1:7890"));
    // One connection makes two calls, one for http and one for https. A second toggle that slipped
    // through would show up as more.
    EXPECT_EQ(f.desktop->calls.size(), 2) << f.desktop->calls.join(QLatin1Char(',')).toStdString();
    EXPECT_EQ(f.state.statusText(), QStringLiteral("VPN已成功连接"));

    f.state.click();
    EXPECT_TRUE(f.state.disconnecting());
    EXPECT_EQ(f.state.statusText(), QStringLiteral("正在断开VPN..."));
    ASSERT_TRUE(spinUntil([&] { return !f.state.disconnecting(); }, 5s));
    EXPECT_FALSE(f.app->systemProxy());
    EXPECT_EQ(f.desktop->settings, before);
    EXPECT_TRUE(f.snacks.isEmpty()) << f.snacks.join(QLatin1Char('|')).toStdString();
}

// Each case breaks a different step: no port in the core's configuration, a PATCH answered with
// 500, or a desktop that refuses the setting. The 500 shows the general text and not its "boom",
// whereas a 400 in the TUN tests passes the core's message on.
TEST_F(Home, FailuresShowTheirTextAndLeaveTheViewDisconnected) {
    const struct {
        const char* name;
        QByteArray configs;
        int patchStatus;
        QByteArray message;
        bool failSet;
        QString snack;
    } cases[] = {
        {"no port", R"({"mode":"Rule"})", 204, {}, false, QStringLiteral("未设置代理端口")},
        {"core fails", R"({"mixed-port":7890})", 500, "boom", false,
         QStringLiteral("发生未知错误")},
        {"desktop refuses",
         R"({"mixed-port":7890})",
         204,
         {},
         true,
         QStringLiteral("设置系统代理失败: refused")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HomeFixture f;
        f.configs = c.configs;
        // Loads the case's configuration first, so that the click starts from a client that
        // already knows whether there is a port.
        runTask(f.core->asyncConfig());
        f.patchStatus = c.patchStatus;
        f.patchMessage = c.message;
        f.desktop->failSet = c.failSet;
        runTask(f.state.runClick());
        EXPECT_EQ(f.snacks, QStringList{c.snack});
        EXPECT_FALSE(f.state.connecting());
        EXPECT_FALSE(f.state.idOpen());
        EXPECT_EQ(f.state.statusText(), QStringLiteral("VPN已断开连接"));
        EXPECT_FALSE(f.app->systemProxy());
        // "none" is the desktop's mode when no proxy is set, so a failed attempt must not leave a
        // half-made setting behind.
        EXPECT_EQ(f.desktop->settings.value(QStringLiteral("mode")), QStringLiteral("none"));
    }
}

TEST_F(Home, TunModeConnectsThroughTheCoreAndShowsItsRefusal) {
    HomeFixture f;
    // Choosing TUN only records the choice and warns about the privilege; the PATCH goes out with
    // the click below.
    f.state.changeTun(true);
    EXPECT_EQ(
        f.snacks,
        QStringList{QStringLiteral("请注意 tun 模式需要以管理员运行该软件，否则将无法启用代理")});
    EXPECT_TRUE(f.app->tunIf());
    EXPECT_TRUE(f.patches.isEmpty()) << "the switch alone changes nothing in the core";
    // Emptied so that the later check proves that neither connecting nor disconnecting showed a
    // message.
    f.snacks.clear();

    runTask(f.state.runClick());
    ASSERT_EQ(f.patches.size(), 1);
    EXPECT_TRUE(f.patches[0].contains("\"tun\""));
    EXPECT_TRUE(f.core->tunEnable());
    EXPECT_TRUE(f.state.idOpen());
    EXPECT_FALSE(f.app->systemProxy()) << "TUN leaves the system proxy alone";
    // With TUN running, the same click turns it off, and the controller script writes the new
    // state into `configs`.
    runTask(f.state.runClick());
    EXPECT_FALSE(f.core->tunEnable());
    EXPECT_FALSE(f.state.idOpen());
    EXPECT_TRUE(f.snacks.isEmpty());

    // Without the privilege the core's own reason reaches the user.
    f.patchStatus = 400;
    f.patchMessage = "cannot enable TUN: creating a TUN device needs administrator rights";
    runTask(f.state.runClick());
    EXPECT_EQ(f.snacks, QStringList{QStringLiteral("无法启用TUN模式: cannot enable TUN: creating "
                                                   "a TUN device needs administrator rights")});
    EXPECT_FALSE(f.state.idOpen());
    EXPECT_FALSE(f.app->tunIf()) << "the switch goes off with TUN that could not start";
    // The refusal has already reset the choice, so it is set again here; otherwise
    // changeTun(false) would have nothing to switch off.
    f.setTunIf(true);

    // Switching off shows no notice.
    f.snacks.clear();
    f.state.changeTun(false);
    EXPECT_TRUE(f.snacks.isEmpty());
    EXPECT_FALSE(f.app->tunIf());
}

TEST_F(Home, ThePlanShowsItsTrafficAndWarnsNearItsEnd) {
    // A fixed present, so that the days left come out the same whenever the test runs.
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1800000000);
    const qint64 gib = 1024LL * 1024 * 1024;
    // The first two numbers of the userinfo add up to the traffic used: 3 + 90 of 100 GB gives 93
    // %. Days left are rounded up, so 3600 seconds still read as one day, while an end one second
    // ago reads as expired. Exactly 90 % gives no warning, so the limit must be exceeded, and a
    // total of 0 shows no usage at all. When both warnings apply they are joined, the expiry
    // first.
    const struct {
        const char* name;
        std::optional<SubUserinfo> info;
        QString usageText;
        QString warning;
    } cases[] = {
        {"no userinfo", std::nullopt, QString(), QString()},
        {"plenty left", SubUserinfo{gib, 2 * gib, 100 * gib, 1800000000 + 30 * 86400},
         QStringLiteral("已用 3.0 GB / 共 100.0 GB"), QString()},
        {"ends in 3 days", SubUserinfo{0, 0, 10 * gib, 1800000000 + 3 * 86400},
         QStringLiteral("已用 0.0 Byte / 共 10.0 GB"), QStringLiteral("套餐将于 3 天后到期")},
        {"ends in an hour", SubUserinfo{0, 0, 10 * gib, 1800000000 + 3600},
         QStringLiteral("已用 0.0 Byte / 共 10.0 GB"), QStringLiteral("套餐将于 1 天后到期")},
        {"ended", SubUserinfo{0, 0, 10 * gib, 1800000000 - 1},
         QStringLiteral("已用 0.0 Byte / 共 10.0 GB"), QStringLiteral("套餐已到期")},
        {"93 % used", SubUserinfo{3 * gib, 90 * gib, 100 * gib, std::nullopt},
         QStringLiteral("已用 93.0 GB / 共 100.0 GB"), QStringLiteral("流量已用 93%")},
        {"both", SubUserinfo{0, 95 * gib, 100 * gib, 1800000000 + 86400},
         QStringLiteral("已用 95.0 GB / 共 100.0 GB"),
         QStringLiteral("套餐将于 1 天后到期，流量已用 95%")},
        {"exactly 90 %", SubUserinfo{0, 90 * gib, 100 * gib, std::nullopt},
         QStringLiteral("已用 90.0 GB / 共 100.0 GB"), QString()},
        {"no total", SubUserinfo{1, 2, 0, std::nullopt}, QString(), QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HomeFixture f;
        // Set before the profile arrives, so that the first warning worked out for it already uses
        // the fixed time.
        f.state.setClock([now] { return now; });
        auto profile = std::make_shared<ProfileURL>();
        profile->file = QStringLiteral("1.yaml");
        profile->name = QStringLiteral("订阅");
        profile->url = QStringLiteral("http://127.0.0.1:1/sub");
        profile->userinfo = c.info;
        LumoraConfigChanges changes;
        changes.profiles = ProfileList{profile};
        // Matches the profile's file name; the selected profile is the one whose plan is shown.
        changes.selectedFile = QStringLiteral("1.yaml");
        QSignalSpy plan(&f.state, &HomePageState::planChanged);
        f.app->setState(changes);
        EXPECT_GE(plan.count(), 1);
        // Usage counts as present exactly in the cases that expect a text for it.
        EXPECT_EQ(f.state.hasUsage(), !c.usageText.isEmpty());
        EXPECT_EQ(f.state.usageText(), c.usageText);
        EXPECT_EQ(f.state.warningText(), c.warning);
    }
}

// What the user left on is what "启动时自动连接" brings back at the next start, once, and only
// when the switch is on; quitting (which takes the proxy down) does not count as switching off.
TEST_F(Home, TheNextStartRestoresWhatTheUserLeftOn) {
    HomeFixture f;
    auto* startup = f.program->get<StartupSettings>();
    EXPECT_EQ(startup->lastConnection(), StartupSettings::Connection::off);
    // Fetches the mixed port that the click then sets as the system proxy.
    runTask(f.core->asyncConfig());
    runTask(f.state.runClick());
    ASSERT_TRUE(f.app->systemProxy());
    EXPECT_EQ(startup->lastConnection(), StartupSettings::Connection::systemProxy);
    // Closing the proxy through the app leaves the remembered connection alone; only the
    // disconnecting click at the end of this test records it as off.
    runTask(f.app->closeProxy());  // the way out of the program
    EXPECT_EQ(startup->lastConnection(), StartupSettings::Connection::systemProxy);

    // The next run reads the same preferences file.
    auto nextRun = [&] {
        // A separate Preferences object over the same file name stands for a new process, so the
        // restored choice has to come from what was stored and not from the objects of this run.
        return std::make_unique<StartupSettings>(
            std::make_shared<Preferences>(
                f.program->get<AppEnvironment>()->preferences()->fileName(), nullptr),
            QStringLiteral("/usr/bin/orvane"));
    };
    auto* overlay = f.program->get<OverlayService>();
    {
        // Built before the switch is turned on. The remembered connection is already the system
        // proxy here, so the switch alone holds the restore back.
        auto off = nextRun();
        AutoConnect restore(f.app, f.core, off.get(), overlay);
        runTask(restore.run());
        EXPECT_FALSE(f.app->systemProxy()) << "the switch is off";
    }
    startup->setAutoConnect(true);
    // Built after setAutoConnect(true), so that it reads the switch as on.
    auto next = nextRun();
    EXPECT_TRUE(next->autoConnect());
    AutoConnect restore(f.app, f.core, next.get(), overlay);
    // Drops the calls of the earlier connection and its closing, so the list compared below holds
    // the restore's own.
    f.desktop->calls.clear();
    runTask(restore.run());
    EXPECT_TRUE(f.app->systemProxy());
    EXPECT_EQ(f.desktop->calls, (QStringList{QStringLiteral("http 127.0.0.1:7890"),
                                             QStringLiteral("https 127.0.0.1:7890")}));
    EXPECT_TRUE(f.state.idOpen());
    // Once per run: a second sign-in in the same run restores nothing again.
    runTask(f.app->closeProxy());
    // The same AutoConnect object as above: it has done its one restore, so the proxy closed just
    // before stays closed.
    runTask(restore.run());
    EXPECT_FALSE(f.app->systemProxy());

    // Disconnecting by the button is remembered as off.
    runTask(f.state.runClick());
    runTask(f.state.runClick());
    EXPECT_EQ(startup->lastConnection(), StartupSettings::Connection::off);
    EXPECT_TRUE(f.snacks.isEmpty()) << f.snacks.join(QLatin1Char('|')).toStdString();
}

TEST_F(Home, TheNextStartRestoresTunThroughTheCoreAndSaysWhyItCouldNot) {
    HomeFixture f;
    auto* startup = f.program->get<StartupSettings>();
    startup->setAutoConnect(true);
    f.setTunIf(true);
    runTask(f.state.runClick());
    ASSERT_TRUE(f.core->tunEnable());
    EXPECT_EQ(startup->lastConnection(), StartupSettings::Connection::tun);

    // The next start: TUN is off in the core and the choice reads the system proxy.
    runTask(f.core->closeTun());
    f.setTunIf(false);
    // Forgets the patches of the click and of closeTun(), so that the single one counted below is
    // the restore's.
    f.patches.clear();
    StartupSettings next(f.program->get<AppEnvironment>()->preferences(),
                         QStringLiteral("/usr/bin/orvane"));
    AutoConnect restore(f.app, f.core, &next, f.program->get<OverlayService>());
    runTask(restore.run());
    ASSERT_EQ(f.patches.size(), 1);
    EXPECT_TRUE(f.patches[0].contains("\"tun\""));
    EXPECT_TRUE(f.core->tunEnable());
    EXPECT_TRUE(f.app->tunIf());
    EXPECT_FALSE(f.app->systemProxy());

    // Refused by the core: the reason is shown, nothing else changes.
    runTask(f.core->closeTun());
    f.patchStatus = 400;
    f.patchMessage = "cannot enable TUN: no privilege";
    StartupSettings again(f.program->get<AppEnvironment>()->preferences(),
                          QStringLiteral("/usr/bin/orvane"));
    // A new object for another start, because one AutoConnect restores only once.
    AutoConnect refused(f.app, f.core, &again, f.program->get<OverlayService>());
    f.snacks.clear();
    runTask(refused.run());
    // The restore puts its own prefix before the text that a refused click would show, and the
    // core's reason follows at the end.
    EXPECT_EQ(f.snacks, QStringList{QStringLiteral(
                            "自动连接失败: 无法启用TUN模式: cannot enable TUN: no privilege")});
    EXPECT_FALSE(f.core->tunEnable());
    EXPECT_FALSE(f.app->tunIf()) << "as after a refused click, the switch goes off";
}

}  // namespace
