// The home screen over the real core with TUN on, as root in a network namespace of the test's
// own (in_own_netns.sh): when another program deletes the TUN device, the TUN switch turns off
// within 5 s and a snack bar gives the core's reason. Skipped without root or outside such a
// namespace, so that TUN never captures the machine's own traffic.
#include "app/pages/home/home_page.h"
#include "app/source/app_config.h"
#include "app/source/core_config.h"
#include "app/source/logs_subscription.h"
#include "run_task.h"
#include "screen_fixture.h"

#include <gtest/gtest.h>
#include <QElapsedTimer>
#include <QQuickItem>

#include <net/if.h>
#include <unistd.h>
#include <cstdlib>
#include <string_view>

using namespace std::chrono_literals;
using screentest::Screen;
using testsupport::runTask;
using testsupport::spinUntil;

namespace {

// The links of the namespace, from the kernel (netlink), not /sys, which shows the namespace
// that mounted it.
QStringList links() {
    QStringList out;
    if (struct if_nameindex* all = ::if_nameindex()) {
        for (struct if_nameindex* i = all; i->if_index != 0; ++i) {
            out << QString::fromUtf8(i->if_name);
        }
        ::if_freenameindex(all);
    }
    return out;
}

// Only loopback: the namespace is the test's own.
bool inOwnNamespace() {
    const char* flag = std::getenv("ORVANE_OWN_NETNS");
    if (flag == nullptr || std::string_view(flag) != "1") {
        return false;
    }
    return links() == QStringList{QStringLiteral("lo")};
}

TEST(HomeTunScreen, DeviceDeletedFromOutsideTurnsTheSwitchOffWithTheReason) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "TUN mode needs root (a TUN device)";
    }
    if (!inOwnNamespace()) {
        GTEST_SKIP() << "runs only in a network namespace of its own (in_own_netns.sh); links: "
                     << links().join(QLatin1Char(' ')).toStdString();
    }
    Screen screen(screentest::onRunningCore());
    auto* core = screen.get<CoreConfig>();
    auto* app = screen.get<AppConfig>();
    runTask(core->asyncConfig());
    core->setReactionDelay(50ms);
    core->init();
    app->setSaveDelay(50ms);
    runTask(app->init());
    // As the program's start-up does: the core's log stream for the whole process.
    auto* logs = screen.get<LogsSubscription>();
    logs->startSubLogs();
    ASSERT_TRUE(screen.open(QStringLiteral("/tab/home/"), QStringLiteral("homePage")));
    auto* state = screen.find<HomePageState>(QStringLiteral("pageState"));
    auto* tunSwitch = screen.find<QQuickItem>(QStringLiteral("tunSwitch"));
    ASSERT_TRUE(state && tunSwitch);

    screen.click(tunSwitch);
    ASSERT_TRUE(spinUntil([&] { return app->tunIf(); }));
    state->click();
    ASSERT_TRUE(spinUntil([&] { return core->tunEnable() && !state->connecting(); }))
        << screen.snacks().join(QStringLiteral(" | ")).toStdString();
    EXPECT_EQ(state->statusText(), QStringLiteral("VPN已成功连接"));
    EXPECT_TRUE(tunSwitch->property("checked").toBool());
    screen.clearSnacks();
    // The settings store writes the reloaded settings back to the core after its delay (50 ms
    // here); the device goes once that is done, as it would seconds after connecting.
    testsupport::spin(500ms);

    ASSERT_EQ(std::system("ip link del orvane-tun"), 0);
    QElapsedTimer since;
    since.start();
    const bool off = spinUntil([&] { return !tunSwitch->property("checked").toBool(); }, 5s);
    QString logText;
    for (const LogData& line : logs->lines()) {
        logText += line.payload + QLatin1Char('\n');
    }
    EXPECT_TRUE(off) << "the switch still shows TUN on after 5 s; the core's log:\n"
                     << logText.toStdString();
    EXPECT_LE(since.elapsed(), 5000);
    ASSERT_TRUE(spinUntil([&] { return !screen.snacks().isEmpty(); }, 1s));
    const QString snack = screen.snacks().last();
    EXPECT_TRUE(snack.startsWith(QStringLiteral("TUN模式已关闭: "))) << snack.toStdString();
    EXPECT_TRUE(snack.contains(QStringLiteral("orvane-tun"))) << snack.toStdString();
    EXPECT_FALSE(app->tunIf());
    EXPECT_FALSE(core->tunEnable());
    EXPECT_EQ(state->statusText(), QStringLiteral("VPN已断开连接"));
    screen.screenshot(QStringLiteral("home-tun-device-removed.png"));
}

}  // namespace
