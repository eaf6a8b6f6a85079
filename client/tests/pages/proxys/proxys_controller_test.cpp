// The proxies store and controller: rows and orders from fixed listings, then the real core with
// nodes on loopback: tabs in rule and global mode, rows, delay tests (the group test's results
// arriving one by one, a closed port failing, the number of tests in flight), the orders of
// measured rows and selection.
#include "app/pages/proxys/proxys_controller.h"
#include "app/exceptions/message_exception.h"
#include "app/pages/proxys/model/proxys_model.h"
#include "app/pages/proxys/proxys_page.h"
#include "app/source/app_config.h"
#include "app/source/core_config.h"
#include "app/source/request.h"
#include "app/utils/delay_processor.h"
#include "proxy_peer.h"
#include "run_task.h"
#include "running_core.h"
#include "scripted_http_server.h"
#include "test_container.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include <algorithm>

using namespace std::chrono_literals;
using testsupport::runTask;
using testsupport::TestContainer;

namespace {

// Builds a listing entry with one history record per delay, oldest first. The timestamp is the
// same for all of them, because the rows depend on the order of the records and not on their
// times.
Proxy proxy(const QString& name, const QString& type, QList<qint64> delays = {}) {
    Proxy p;
    p.name = name;
    p.type = type;
    for (qint64 delay : delays) {
        p.history.append(History{QStringLiteral("2026-01-01T00:00:00Z"), delay});
    }
    return p;
}

// Builds a group whose `all` is the member order as the core would list it; the Default order must
// reproduce it.
Group group(const QString& name, GroupType type, QList<QString> all, const QString& now) {
    Group g;
    g.name = name;
    g.type = type;
    g.all = std::move(all);
    g.now = now;
    return g;
}

// Reduces rows to their names in shown order, so a whole order can be compared at once and a
// mismatch prints both lists.
QStringList names(const QList<ProxieShow>& rows) {
    QStringList out;
    for (const ProxieShow& row : rows) {
        out.append(row.name);
    }
    return out;
}

QList<qint64> delays(const QList<ProxieShow>& rows) {
    QList<qint64> out;
    for (const ProxieShow& row : rows) {
        out.append(row.delay);
    }
    return out;
}

// --- rows and orders from a fixed listing ---

TEST(ProxysRows, EachKindOfMember) {
    QHash<QString, ProxyEntry> map;
    map.insert(QStringLiteral("HK 01"),
               proxy(QStringLiteral("HK 01"), QStringLiteral("Shadowsocks"), {90, 130}));
    map.insert(QStringLiteral("Auto"), group(QStringLiteral("Auto"), GroupType::URLTest,
                                             {QStringLiteral("HK 01")}, QStringLiteral("HK 01")));
    const Group tab =
        group(QStringLiteral("Proxy"), GroupType::Selector,
              {QStringLiteral("Auto"), QStringLiteral("HK 01"), QStringLiteral("DIRECT")},
              QStringLiteral("HK 01"));
    // The listing has no entry for DIRECT, so its row has an empty kind and -1. HK 01 was tested
    // twice, 90 and then 130, and shows 130. Auto shows its current member in brackets and stays
    // at -1, although that member has been measured.
    const QList<ProxieShow> rows = ProxysController::showList(tab, map, SortType::Default);
    const QList<ProxieShow> expected{
        {QStringLiteral("Auto"), QStringLiteral("URLTest [HK 01]"), -1},
        {QStringLiteral("HK 01"), QStringLiteral("Shadowsocks"), 130},  // the last test counts
        {QStringLiteral("DIRECT"), QString(), -1},
    };
    EXPECT_EQ(rows, expected);
}

// One row of the order table. A delay of 0 is a failed test and a negative one means never tested.
struct OrderCase {
    const char* what;  // also the case's name: letters only
    SortType sort;
    QList<qint64> delays;  // of members m0, m1, ... in the core's order
    QStringList expected;  // names in the shown order
};

// GoogleTest finds this by argument type and prints the case's name where it would otherwise dump
// the bytes of the struct.
void PrintTo(const OrderCase& c, std::ostream* os) {
    *os << c.what;
}

class ProxysOrders : public ::testing::TestWithParam<OrderCase> {};

TEST_P(ProxysOrders, RowsComeInOrder) {
    const OrderCase& c = GetParam();
    QHash<QString, ProxyEntry> map;
    Group tab = group(QStringLiteral("G"), GroupType::Selector, {}, {});
    for (qsizetype i = 0; i < c.delays.size(); ++i) {
        const QString name = QStringLiteral("m%1").arg(i);
        const qint64 d = c.delays[i];
        // A negative delay becomes an empty history, which showList turns into -1. A 0 is kept as
        // a record, so failed and untested members reach the sort as different things.
        map.insert(name,
                   proxy(name, QStringLiteral("Http"), d < 0 ? QList<qint64>{} : QList<qint64>{d}));
        tab.all.append(name);
    }
    EXPECT_EQ(names(ProxysController::showList(tab, map, c.sort)), c.expected) << c.what;
}

// In the first case the measured rows rise, then the failed one, then the untested one. The second
// case has no measured row: {0, -1, 0} stays m0, m1, m2, although failed before untested would
// give m0, m2, m1. The function at the end supplies test names, which GoogleTest requires to be
// unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, ProxysOrders,
    ::testing::Values(
        // 300, 0, 120, -1, 80 -> 80, 120, 300, 0, -1
        OrderCase{"Delay", SortType::Delay, {300, 0, 120, -1, 80}, {"m4", "m2", "m0", "m1", "m3"}},
        OrderCase{"DelayWithoutMeasuredRow", SortType::Delay, {0, -1, 0}, {"m0", "m1", "m2"}},
        OrderCase{"Default", SortType::Default, {300, 0, 120}, {"m0", "m1", "m2"}}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.what); });

TEST(ProxysNameOrder, ComparesCodeUnits) {
    QHash<QString, ProxyEntry> map;
    const QStringList all{QStringLiteral("日本"), QStringLiteral("b"), QStringLiteral("B"),
                          QStringLiteral("香港"), QStringLiteral("a")};
    const Group tab = group(QStringLiteral("G"), GroupType::Selector, all, {});
    QStringList expected = all;
    // The expected order comes from QString's own comparison, which goes by code unit and not by
    // locale. Here that gives B, a, b, 日本, 香港: Latin letters come first, and "B" (0x42) precedes
    // "a" (0x61).
    std::sort(expected.begin(), expected.end(),
              [](const QString& a, const QString& b) { return a < b; });
    EXPECT_EQ(names(ProxysController::showList(tab, map, SortType::Name)), expected);
    EXPECT_EQ(expected.first(), QStringLiteral("B"));  // upper case before lower case
}

// The cases sit on both sides of each limit: 300 is still good and 301 fair, 800 still fair and
// 801 poor. The last case has a recorded 120 but is under test, and the running test wins over the
// figure.
TEST(ProxysDelayFigures, MeasuredDelayIsShownAsRecorded) {
    struct Case {
        qint64 delay;
        bool testing;
        const char* text;
        const char* level;
    };
    const Case cases[] = {
        {-1, false, "", "none"},         {0, false, "超时", "failed"},
        {1, false, "1ms", "good"},       {250, false, "250ms", "good"},
        {300, false, "300ms", "good"},   {301, false, "301ms", "fair"},
        {800, false, "800ms", "fair"},   {801, false, "801ms", "poor"},
        {2900, false, "2900ms", "poor"}, {120, true, "...", "testing"},
    };
    for (const Case& c : cases) {
        // The figure passes through unchanged, including -1 and 0, which stand for states and not
        // for times.
        EXPECT_EQ(DelayProcessor::processDelay(c.delay), c.delay);
        const ProxyRow row{ProxieShow{QStringLiteral("n"), {}, c.delay}, false, c.testing};
        EXPECT_EQ(ProxyDelayText::text(row), QString::fromUtf8(c.text)) << c.delay;
        EXPECT_EQ(ProxyDelayText::level(row), QString::fromUtf8(c.level)) << c.delay;
    }
}

// Two fields set in one call must produce one signal that carries both flags, not two signals.
// Setting equal values again must be silent, so views do not rebuild for nothing.
TEST(ProxysModelStore, OneNoticePerChangeAndNoneWithoutChange) {
    ProxysModel model(nullptr);
    QSignalSpy spy(&model, &ProxysModelBase::changed);
    ProxysModelChanges both;
    both.sortType = SortType::Name;
    both.groups = QList<Group>{group(QStringLiteral("G"), GroupType::Selector, {}, {})};
    model.setState(both);
    ASSERT_EQ(spy.size(), 1);
    EXPECT_EQ(spy.at(0).at(0).value<ProxysModelBase::Fields>(),
              ProxysModelBase::Sort | ProxysModelBase::Groups);
    model.setState(both);  // the same values again
    EXPECT_EQ(spy.size(), 1);
}

// --- the real core ---

class ProxysOnCore : public ::testing::Test {
protected:
    // The core is started once for the whole suite and only its address is kept. Its state
    // outlives each test, which is why SetUp has to renew the node names and the mode.
    static void SetUpTestSuite() {
        address = testsupport::startCore(QStringLiteral(CLASH_LIBRARY_PATH)).controllerAddress;
    }

    void SetUp() override {
        // The core keeps delay histories by name for as long as it runs: each test names its
        // nodes afresh so no test sees another's results.
        static int run = 0;
        suffix = QStringLiteral(" r%1").arg(++run);
        TestContainer::Options options;
        options.controllerAddress = address;
        // A fresh program for each test against the shared core. The three pointers below are
        // borrowed from it and are valid only while it lives.
        program = std::make_unique<TestContainer>(std::move(options));
        request = program->get<Request>();
        app = program->get<AppConfig>();
        core = program->get<CoreConfig>();
        LumoraConfigChanges url;
        // Delay tests ask for an address on the `fast` peer, so they stay on loopback.
        url.delayTestUrl = fast.testUrl();
        app->setState(url);
        controller = std::make_unique<ProxysController>(request, app, core, &model);
        // The core may still be in the mode that an earlier test left, for example Global, and the
        // tabs depend on it.
        setMode(Mode::Rule);
    }

    // Changes the mode in the core and then reads the configuration back into the store, because
    // the controller looks at the store. The check at the end makes sure that the change took
    // effect.
    void setMode(Mode mode) {
        Config config;
        config.mode = mode;
        runTask(request->patchConfigs(config));
        runTask(core->asyncConfig());
        ASSERT_EQ(core->clash().mode, mode);
    }

    // A node's or the url-test group's name in this test.
    QString n(const char* base) const { return QString::fromUtf8(base) + suffix; }
    // The same name in double quotes and UTF-8, for the group lines that are put together by hand;
    // the names contain spaces.
    QByteArray q(const char* base) const { return "\"" + n(base).toUtf8() + "\""; }

    // Two selector groups (Proxy, Auto), a url-test group inside Proxy, members on the loopback
    // peers and one on a closed port.
    void loadTwoGroups() {
        const quint16 closed = testsupport::closedPort();
        QByteArray yaml = "proxies:\n";
        yaml += testsupport::httpProxy(n("香港 01"), fast.port());
        yaml += testsupport::httpProxy(n("日本 02"), medium.port());
        yaml += testsupport::httpProxy(n("美国 03"), slow.port());
        yaml += testsupport::httpProxy(n("失联 04"), closed);
        yaml += testsupport::httpProxy(n("新加坡 05"), fast.port());
        // The order here fixes the row indexes used by the tests: 0 is the url-test group, 1 is 香港
        // 01, 4 is the closed port and 6 is DIRECT, seven rows in all.
        yaml += "proxy-groups:\n  - {name: Proxy, type: select, proxies: [" + q("自动选择") + ", " +
                q("香港 01") + ", " + q("日本 02") + ", " + q("美国 03") + ", " + q("失联 04") +
                ", " + q("新加坡 05") + ", DIRECT]}\n";
        // 日本 02 stands first and 香港 01 second, so that selecting 香港 01 is a real change in the
        // selection test.
        yaml += "  - {name: Auto, type: select, proxies: [" + q("日本 02") + ", " + q("香港 01") +
                "]}\n";
        // Not a selector, so it appears as a row of Proxy but gets no tab of its own.
        yaml += "  - {name: " + q("自动选择") + ", type: url-test, proxies: [" + q("香港 01") +
                ", " + q("日本 02") + "], interval: 0, url: \"" + fast.testUrl().toUtf8() +
                "\"}\nrules:\n  - MATCH,Proxy\n";
        testsupport::loadProfile(*request, QStringLiteral("two-groups.yaml"), yaml);
    }

    // Refers to the group held by the model, not to a copy. Tests that need the same group before
    // and after a reload copy it into a Group of their own.
    const Group& tab(const QString& name) {
        for (const Group& g : model.groups()) {
            if (g.name == name) {
                return g;
            }
        }
        // Throwing makes a missing tab fail the test with its name, so callers need no null check.
        throw std::runtime_error("no tab " + name.toStdString());
    }

    QStringList tabNames() const {
        QStringList out;
        for (const Group& g : model.groups()) {
            out.append(g.name);
        }
        return out;
    }

    static inline QString address;
    QString suffix;
    // Members are destroyed in reverse order, so the peers, declared first, outlive the controller
    // and the program whose requests they answer. In the same way the model outlives the
    // controller that points to it.
    testsupport::ProxyPeer fast;
    testsupport::ProxyPeer medium;
    testsupport::ProxyPeer slow;
    std::unique_ptr<TestContainer> program;
    Request* request = nullptr;
    AppConfig* app = nullptr;
    CoreConfig* core = nullptr;
    ProxysModel model{nullptr};
    std::unique_ptr<ProxysController> controller;
};

TEST_F(ProxysOnCore, TabsAreTheSelectorGroupsInTheCoreOrder) {
    loadTwoGroups();
    runTask(controller->initState());
    EXPECT_EQ(tabNames(), (QStringList{QStringLiteral("Proxy"), QStringLiteral("Auto")}));
    ASSERT_TRUE(model.global().has_value());
    EXPECT_EQ(model.global()->name, QStringLiteral("GLOBAL"));
    EXPECT_TRUE(model.proxiesMap().contains(n("自动选择")));
    // Built-in names are left out of the map, which is why their rows have no kind and no delay.
    // The url-test group is in the map although it is not a tab, since its row needs its kind and
    // current member.
    EXPECT_FALSE(model.proxiesMap().contains(QStringLiteral("DIRECT")));

    // In rule mode GLOBAL is kept apart in model.global(); in global mode it also becomes the
    // first tab. A plain reload is enough to pick up the switch.
    setMode(Mode::Global);
    runTask(controller->getProxies());
    EXPECT_EQ(tabNames(), (QStringList{QStringLiteral("GLOBAL"), QStringLiteral("Proxy"),
                                       QStringLiteral("Auto")}));
}

TEST_F(ProxysOnCore, RowsShowKindSelectionAndNoDelayBeforeATest) {
    loadTwoGroups();
    runTask(controller->initState());
    const QList<ProxieShow> rows = controller->getShowList(tab(QStringLiteral("Proxy")));
    ASSERT_EQ(rows.size(), 7);
    // The core chooses the current member of a url-test group, so the expected text is built from
    // the loaded value and not from a fixed name.
    const auto& autoGroup = std::get<Group>(model.proxiesMap()[n("自动选择")]);
    EXPECT_EQ(rows[0],
              (ProxieShow{n("自动选择"),
                          QStringLiteral("URLTest [") + autoGroup.now + QStringLiteral("]"), -1}));
    EXPECT_EQ(rows[1], (ProxieShow{n("香港 01"), QStringLiteral("Http"), -1}));
    EXPECT_EQ(rows[6], (ProxieShow{QStringLiteral("DIRECT"), QString(), -1}));
}

TEST_F(ProxysOnCore, GroupTestFillsEveryRowFromOneReply) {
    loadTwoGroups();
    runTask(controller->initState());
    // A copy, because the listener below uses it during the reload that ends the group test, when
    // the model's groups are replaced.
    const Group proxyTab = tab(QStringLiteral("Proxy"));
    // What the rows showed while the core tested: every member under test and none with a
    // result, until all results came in together.
    int partialViews = 0;
    int testingViews = 0;
    // Runs on each change of the model. While `testing` is not empty a test is in progress, and
    // all seven members, DIRECT included, have to be marked at once.
    QObject::connect(&model, &ProxysModelBase::changed, [&] {
        const QList<ProxieShow> rows = controller->getShowList(proxyTab);
        const bool someDone = std::any_of(rows.cbegin(), rows.cend(),
                                          [](const ProxieShow& r) { return r.delay >= 0; });
        if (!model.testing().isEmpty()) {
            ++testingViews;
            EXPECT_EQ(model.testing().size(), proxyTab.all.size());
            if (someDone) {
                ++partialViews;
            }
        }
    });
    runTask(controller->delayGroup(proxyTab), 30s);

    // One notice marks the start. The results and the clearing of `testing` have to arrive in the
    // same change: if the results came first, this count would be 2 and partialViews would be 1.
    EXPECT_EQ(testingViews, 1);
    EXPECT_EQ(partialViews, 0);
    EXPECT_TRUE(model.testing().isEmpty());
    const QList<ProxieShow> rows = controller->getShowList(tab(QStringLiteral("Proxy")));
    // Three outcomes are told apart: a positive figure for members that answered, 0 for one that
    // was tested and failed, and -1 for DIRECT, which has no entry to carry a history.
    for (const ProxieShow& row : rows) {
        if (row.name == n("失联 04")) {
            EXPECT_EQ(row.delay, 0) << "a closed port is a failed test";
        } else if (row.name == QStringLiteral("DIRECT")) {
            EXPECT_EQ(row.delay, -1) << "built-in names are not listed entries";
        } else {
            EXPECT_GT(row.delay, 0) << row.name.toStdString();
        }
    }
    // The figures are the core's own history, as the reload brought them.
    const Proxies listing = runTask(request->getProxies());
    const auto* hk = std::get_if<Proxy>(listing.proxies.find(n("香港 01")));
    ASSERT_TRUE(hk && !hk->history.isEmpty());
    // Compared with a listing fetched separately from the core, so a figure made up on the client
    // side would not match. Row 1 is 香港 01 in the Default order.
    EXPECT_EQ(rows[1].delay, hk->history.constLast().delay);
    EXPECT_GE(fast.answered() + medium.answered() + slow.answered(), 5);
}

TEST_F(ProxysOnCore, AGroupOverAProxyProviderShowsItsProxiesKindsAndDelays) {
    // The provider's copy sits in the core's home as its last download would have left it.
    const QString file = QStringLiteral("providers/sub%1.yaml").arg(suffix);
    // The core is already running; this call only serves to learn its home directory, against
    // which the provider's relative path below is resolved.
    const QDir home(testsupport::startCore({}).homeDir);
    ASSERT_TRUE(home.mkpath(QStringLiteral("providers")));
    QFile copy(home.filePath(file));
    ASSERT_TRUE(copy.open(QIODevice::WriteOnly));
    copy.write("proxies:\n" + testsupport::httpProxy(n("订阅 01"), fast.port()) +
               testsupport::httpProxy(n("订阅 02"), testsupport::closedPort()));
    copy.close();
    // The group names DIRECT itself and takes the other members through `use`, so the two provider
    // nodes follow DIRECT in the rows. Their kind has to be found although the profile has no
    // `proxies` section.
    testsupport::loadProfile(*request, QStringLiteral("provider.yaml"),
                             "proxy-providers:\n  sub: {type: file, path: \"" + file.toUtf8() +
                                 "\"}\nproxy-groups:\n  - {name: Proxy, type: select, proxies: "
                                 "[DIRECT], use: [sub]}\nrules:\n  - MATCH,Proxy\n");
    runTask(controller->initState());
    EXPECT_EQ(tabNames(), QStringList{QStringLiteral("Proxy")});
    QList<ProxieShow> rows = controller->getShowList(tab(QStringLiteral("Proxy")));
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[0], (ProxieShow{QStringLiteral("DIRECT"), QString(), -1}));
    EXPECT_EQ(rows[1], (ProxieShow{n("订阅 01"), QStringLiteral("Http"), -1}));
    EXPECT_EQ(rows[2], (ProxieShow{n("订阅 02"), QStringLiteral("Http"), -1}));

    runTask(controller->delayGroup(tab(QStringLiteral("Proxy"))), 30s);
    // Rows are values computed at the time of the call, so they have to be fetched again to show
    // the results.
    rows = controller->getShowList(tab(QStringLiteral("Proxy")));
    EXPECT_GT(rows[1].delay, 0);
    EXPECT_EQ(rows[2].delay, 0);
    runTask(controller->select(QStringLiteral("Proxy"), n("订阅 01")));
    EXPECT_EQ(tab(QStringLiteral("Proxy")).now, n("订阅 01"));
}

TEST_F(ProxysOnCore, MeasuredRowsSortFastestFirstThenFailedThenUntested) {
    // Holds far apart, so the measured order is the order of the holds.
    medium.setHold(150ms);
    slow.setHold(450ms);
    loadTwoGroups();
    runTask(controller->initState());
    // Tested one at a time, in an order that is neither the listing's nor the fastest first, so
    // the sorted result cannot come from the order of the tests.
    for (const char* name : {"美国 03", "失联 04", "日本 02", "香港 01"}) {
        runTask(controller->delayProxy(n(name)), 30s);
    }
    const Group proxyTab = tab(QStringLiteral("Proxy"));

    // With the holds above, 日本 02 takes at least 150 ms and 美国 03 at least 450 ms, while 香港 01
    // answers at once. The closed port has 0, which as a plain number would sort first but has to
    // come after every measured row.
    controller->sort(SortType::Delay);
    const QList<ProxieShow> byDelay = controller->getShowList(proxyTab);
    EXPECT_EQ(names(byDelay).mid(0, 4),
              (QStringList{n("香港 01"), n("日本 02"), n("美国 03"), n("失联 04")}));
    EXPECT_EQ(delays(byDelay).mid(4), (QList<qint64>{-1, -1, -1}));  // untested last
    EXPECT_EQ(byDelay[3].delay, 0);

    controller->sort(SortType::Name);
    QStringList sorted = proxyTab.all;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(names(controller->getShowList(proxyTab)), sorted);

    // Going back to Default restores the core's order, which shows that sorting rearranges the
    // rows and not the stored group.
    controller->sort(SortType::Default);
    EXPECT_EQ(names(controller->getShowList(proxyTab)), proxyTab.all);
}

TEST_F(ProxysOnCore, SelectMovesNowInTheCoreAndTheRows) {
    loadTwoGroups();
    runTask(controller->initState());
    // Guards the test itself: if 香港 01 were already selected, the checks below would pass without
    // select() doing anything.
    ASSERT_NE(tab(QStringLiteral("Auto")).now, n("香港 01"));
    runTask(controller->select(QStringLiteral("Auto"), n("香港 01")));

    // Asks the core directly and not through the model, so a selection changed only on the client
    // side would be caught. The model is then checked on its own.
    const Proxies listing = runTask(request->getProxies());
    const auto* inCore = std::get_if<Group>(listing.proxies.find(QStringLiteral("Auto")));
    ASSERT_NE(inCore, nullptr);
    EXPECT_EQ(inCore->now, n("香港 01"));
    EXPECT_EQ(tab(QStringLiteral("Auto")).now, n("香港 01"));

    // A member the group does not have: the core refuses, the selection stays.
    EXPECT_THROW(runTask(controller->select(QStringLiteral("Auto"), n("美国 03"))), std::exception);
    // 美国 03 is a member of Proxy but not of Auto. The refusal comes out as an exception, and the
    // model must not have moved ahead of the core's answer.
    EXPECT_EQ(tab(QStringLiteral("Auto")).now, n("香港 01"));
}

TEST_F(ProxysOnCore, GroupTestRunsEveryMemberAtOnceInTheCore) {
    // 40 members on one peer that holds its answers until no new test has come for a while, so
    // every test the core runs at once is open at the peer together: far more than the six
    // requests the client's HTTP layer would carry at once to one host.
    testsupport::ProxyPeer gated;
    gated.setGate(300ms);
    QByteArray yaml = "proxies:\n";
    QByteArray members;
    for (int i = 0; i < 40; ++i) {
        // Two digits with a leading zero, 节点 00 to 节点 39.
        const QString name = QStringLiteral("节点 %1").arg(i, 2, 10, QLatin1Char('0'));
        yaml += testsupport::httpProxy(name, gated.port());
        members += (i ? ", \"" : "\"") + name.toUtf8() + "\"";
    }
    yaml += "proxy-groups:\n  - {name: Many, type: select, proxies: [" + members +
            "]}\nrules:\n  - MATCH,Many\n";
    testsupport::loadProfile(*request, QStringLiteral("many.yaml"), yaml);
    runTask(controller->initState());

    runTask(controller->delayGroup(tab(QStringLiteral("Many"))), 60s);
    // No answer leaves the peer until 300 ms pass without a new connection, so tests started
    // together are all open together. If only six ran at a time, the peak would stop at 6.
    EXPECT_EQ(gated.peakOpen(), 40);
    // One answer per member: none was left out and none was tested twice.
    EXPECT_EQ(gated.answered(), 40);
    for (const ProxieShow& row : controller->getShowList(tab(QStringLiteral("Many")))) {
        EXPECT_GT(row.delay, 0) << row.name.toStdString();
    }
}

TEST(ProxysLoadFailures, ModelKeepsWhatItHad) {
    testsupport::ScriptedHttpServer controllerStub;
    // Each request gets the same well-formed listing with DIRECT as its only entry, so the failure
    // comes from the contents and not from the connection or the JSON.
    controllerStub.setHandler(
        testsupport::ScriptedHttpServer::always(testsupport::ScriptedHttpServer::response(
            200, R"({"proxies":{"DIRECT":{"name":"DIRECT","type":"Direct","history":[]}}})",
            {{"Content-Type", "application/json"}})));
    TestContainer program(controllerStub.address());
    ProxysModel model(nullptr);
    ProxysModelChanges before;
    // Put in before the failing load, so that a model emptied or half filled by it can be told
    // from one left alone.
    before.groups = QList<Group>{group(QStringLiteral("Kept"), GroupType::Selector, {}, {})};
    model.setState(before);
    ProxysController controller(program.get<Request>(), program.get<AppConfig>(),
                                program.get<CoreConfig>(), &model);
    EXPECT_THROW(runTask(controller.getProxies()), MessageException);  // no "GLOBAL"
    ASSERT_EQ(model.groups().size(), 1);
    EXPECT_EQ(model.groups()[0].name, QStringLiteral("Kept"));

    // The second kind of failure: nothing listens at this address, so no listing arrives at all.
    // The same model is used again and must still hold its group.
    TestContainer unreachable(QStringLiteral("127.0.0.1:%1").arg(testsupport::closedPort()));
    ProxysController offline(unreachable.get<Request>(), unreachable.get<AppConfig>(),
                             unreachable.get<CoreConfig>(), &model);
    EXPECT_THROW(runTask(offline.getProxies()), std::exception);
    EXPECT_EQ(model.groups().size(), 1);
}

}  // namespace
