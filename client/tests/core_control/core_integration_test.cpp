// The client's bridge and stores against the real core library: loaded through CoreControl,
// controller started on loopback, then the stores drive it as the application does.
#include "app/bean/config_bean.h"
#include "app/source/app_config.h"
#include "app/source/core_config.h"
#include "app/source/logs_subscription.h"
#include "app/source/request.h"
#include "app/utils/constants.h"
#include "core_control.h"
#include "run_task.h"
#include "test_container.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

using namespace std::chrono_literals;
using testsupport::runTask;
using testsupport::spin;
using testsupport::spinUntil;
using testsupport::TestContainer;

namespace {

// A file that cannot be opened reads as empty, the same as an empty one; callers cannot tell the
// two apart.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Returns void because gtest's ASSERT macros need it. A failed open leaves only this function, so
// the calling test runs on. Existing content is replaced, and the bytes are flushed when `file` is
// destroyed on return.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Starts the core as start-up does: home directory, default config.yaml, controller, service.
class RunningCore : public ::testing::Test {
protected:
    // Runs once for the whole suite, so the tests share one core and one home directory, and what
    // one test changes there is still in place for the next. The home directory comes first
    // because the config path lies in it, and the config file is finished before the service
    // starts.
    static void SetUpTestSuite() {
        home = new QTemporaryDir;
        Constants::setHomeDir(home->path());
        CoreControl::init(QStringLiteral(CLASH_LIBRARY_PATH));
        ASSERT_TRUE(runTask(CoreControl::setHomeDir(home->path())));
        if (!Config::fileExist()) {
            Config::defaultConfig().saveFile();
        }
        // The mixed port must not collide with anything on the test machine.
        QByteArray yaml = readFile(Config::filePath());
        // A plain text replacement: a port line written in any other form would be left as it is.
        yaml.replace("mixed-port: 7890", "mixed-port: 0");
        writeFile(Config::filePath(), yaml);
        // `bounded(9999)` yields 0 to 9998, so the port lies between 10000 and 19998.
        const int port = 10000 + static_cast<int>(QRandomGenerator::global()->bounded(9999));
        // The address the core returns is kept, not the one asked for, and each test's container
        // talks to that one.
        address = runTask(CoreControl::startRust(QStringLiteral("127.0.0.1:%1").arg(port)));
        Constants::setRustAddr(address);
        runTask(CoreControl::startService());
    }

    // The program's stores over this core, from a container of each test's own.
    static TestContainer::Options programOptions() {
        // The stores are new for each container, while the controller address and home directory
        // lead to the shared core and its files.
        TestContainer::Options options;
        options.controllerAddress = address;
        options.homeDir = home->path();
        return options;
    }

    static inline QTemporaryDir* home = nullptr;
    static inline QString address;
};

TEST_F(RunningCore, ControllerAnswersHello) {
    ASSERT_TRUE(address.startsWith(QStringLiteral("127.0.0.1:"))) << address.toStdString();
    TestContainer program(programOptions());
    EXPECT_EQ(runTask(program.get<Request>()->hello()).statusCode, 200);
    // The fixture puts no Country.mmdb into the home directory, so the check has to come back
    // false.
    EXPECT_FALSE(runTask(CoreControl::verifyMMDB(home->filePath(QStringLiteral("Country.mmdb")))));
}

TEST_F(RunningCore, TwoQuickChangesGiveOneSaveAndOnePatch) {
    TestContainer program(programOptions());
    Request& request = *program.get<Request>();
    CoreConfig& core = *program.get<CoreConfig>();
    runTask(core.asyncConfig());
    core.init();
    spin(1200ms);  // the reload's own run, if any, is over
    const QString path = Config::filePath();
    // Taken only after the pause above; a save still pending from loading would otherwise be
    // counted as a write of this test.
    QByteArray last = readFile(path);
    int writes = 0;
    QTimer poll;
    // Counts changes of content, looked at every 20 ms. A save of identical bytes is not seen, and
    // two saves within one interval would count as one.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        const QByteArray now = readFile(path);
        if (now != last) {
            ++writes;
            last = now;
        }
    });
    poll.start(20);

    ConfigChanges mode;
    mode.mode = Mode::Global;
    core.setState(mode);
    // Long enough for several polls, so a save made at once for the first change would be counted
    // on its own. The second change has to arrive while the first is still waiting to be saved.
    spin(150ms);
    ConfigChanges level;
    level.logLevel = LogLevel::warning;
    core.setState(level);
    // Leaves time for the delayed save and for any surplus second one, which would raise `writes`
    // to 2.
    spin(2500ms);

    EXPECT_EQ(writes, 1);
    EXPECT_TRUE(last.contains("mode: \"Global\"\r\n")) << last.toStdString();
    EXPECT_TRUE(last.contains("log-level: \"warning\"\r\n")) << last.toStdString();
    // Asks the controller itself, since the file alone would not show that the running core took
    // both changes.
    const auto live = runTask(request.getConfigs());
    ASSERT_TRUE(live.has_value());
    EXPECT_EQ(live->mode, Mode::Global);
    EXPECT_EQ(live->logLevel, LogLevel::warning);
}

TEST_F(RunningCore, SelectedProfileReachesTheCore) {
    TestContainer program(programOptions());
    Request& request = *program.get<Request>();
    AppConfig& app = *program.get<AppConfig>();
    runTask(app.init());
    QDir().mkpath(app.profilesDir());
    // The group lists DIRECT beside the node so that the last step has another member to switch
    // to. The node's name is what the wait below looks for.
    writeFile(app.profilesDir() + QStringLiteral("/1700000000000.yaml"),
              "proxies:\n"
              "  - {name: \"香港 01\", type: ss, server: 127.0.0.1, port: 9, cipher: aes-128-gcm, "
              "password: x}\n"
              "proxy-groups:\n"
              "  - {name: \"节点选择\", type: select, proxies: [\"香港 01\", DIRECT]}\n"
              "rules:\n"
              "  - MATCH,节点选择\n");
    auto profile = std::make_shared<ProfileURL>();
    profile->file = QStringLiteral("1700000000000.yaml");
    profile->url = QStringLiteral("http://127.0.0.1:1/sub");
    LumoraConfigChanges add;
    add.profiles = ProfileList{profile};
    app.setState(add);
    // Nothing selects the profile explicitly: adding the first one must select it, and that
    // selection is what makes the core load it.
    ASSERT_EQ(app.selectedFile(), QStringLiteral("1700000000000.yaml"));
    // The load goes on in the background, so the proxies are asked for repeatedly. A request that
    // throws counts as "not yet" and is retried until 10 s have passed.
    ASSERT_TRUE(spinUntil(
        [&] {
            try {
                const Proxies proxies = runTask(request.getProxies());
                return proxies.proxies.contains(QStringLiteral("香港 01"));
            } catch (...) {
                return false;
            }
        },
        10s));
    EXPECT_TRUE(runTask(request.changeProxy(QStringLiteral("节点选择"), QStringLiteral("DIRECT"))));
}

TEST_F(RunningCore, LogStreamFollowsTheLevel) {
    TestContainer program(programOptions());
    CoreConfig& core = *program.get<CoreConfig>();
    LogsSubscription& logs = *program.get<LogsSubscription>();
    logs.startSubLogs();
    // `asyncConfig` is not called here, so the new store is expected at info, whatever level an
    // earlier test left in the shared core.
    ASSERT_EQ(logs.streamLevel(), LogLevel::info);
    ConfigChanges debug;
    debug.logLevel = LogLevel::debug;
    core.setState(debug);
    // Checked with no wait in between: the stream must take the new level within `setState`
    // itself.
    EXPECT_EQ(logs.streamLevel(), LogLevel::debug);
    ConfigChanges same;
    same.mode = Mode::Rule;  // another field: the stream stays as it is
    core.setState(same);
    EXPECT_EQ(logs.streamLevel(), LogLevel::debug);
}

// A profile load is logged at info, which a debug-level stream carries too.
TEST_F(RunningCore, DebugStreamDeliversLines) {
    TestContainer program(programOptions());
    Request& request = *program.get<Request>();
    CoreConfig& core = *program.get<CoreConfig>();
    LogsSubscription& logs = *program.get<LogsSubscription>();
    ConfigChanges debug;
    debug.logLevel = LogLevel::debug;
    // Set before the subscription starts, so the stream is opened at debug from the outset, unlike
    // the test above, which switches a running one.
    core.setState(debug);
    logs.startSubLogs();
    // Gives the stream time to connect before the load below writes its line.
    spin(300ms);
    // The file name doubles as the marker searched for in the log, so lines from other activity of
    // the core do not match.
    const QString profile = home->filePath(QStringLiteral("debug-stream.yaml"));
    writeFile(profile, "rules:\n  - MATCH,DIRECT\n");
    EXPECT_TRUE(runTask(request.changeConfig(profile)));
    EXPECT_TRUE(spinUntil(
        [&] {
            for (const auto& line : logs.logList()) {
                if (line.payload.contains(QStringLiteral("debug-stream.yaml"))) {
                    return true;
                }
            }
            return false;
        },
        5s))
        << "the profile load did not reach the debug stream";
}

}  // namespace
