// The connections table: rows and rates from snapshots (with the real time between them), the
// model's row signals, the filter and the pause, and the screen state's detail and close
// operations against a scripted controller on loopback.
#include "app/pages/connections/connections_table.h"
#include "app/pages/connections/connection_bean.h"
#include "app/pages/connections/connections_page.h"
#include "app/utils/clash_custom_messages.h"
#include "run_task.h"
#include "scripted_http_server.h"
#include "test_container.h"

#include <gtest/gtest.h>
#include <QSignalSpy>
#include <QWebSocket>
#include <QWebSocketServer>

using namespace std::chrono_literals;
using testsupport::ScriptedHttpServer;
using testsupport::spinUntil;
using testsupport::TestContainer;

namespace {

// A fixed time in UTC, handed to the code under test in place of the clock, so that texts such as
// "5 分钟前" come out the same on every run.
const QDateTime kNow = QDateTime::fromString(QStringLiteral("2024-05-01T08:30:00Z"), Qt::ISODate);

// A connection that started `minutesAgo` before kNow.
Connection connection(const QString& id, qint64 upload = 0, qint64 download = 0,
                      int minutesAgo = 5) {
    Connection c;
    c.id = id;
    c.upload = upload;
    c.download = download;
    // With the default of 5 minutes this gives 08:25 UTC. The start time decides the order of the
    // rows, so tests set minutesAgo to place a connection: a larger number puts it higher.
    c.start = kNow.addSecs(-60 * minutesAgo).toString(Qt::ISODateWithMs);
    c.chains = {QStringLiteral("香港 01"), QStringLiteral("节点选择")};
    c.rule = QStringLiteral("Match");
    c.metadata.network = QStringLiteral("tcp");
    c.metadata.type = QStringLiteral("HTTP");
    c.metadata.host = id + QStringLiteral(".example");
    c.metadata.processPath = QStringLiteral("/usr/bin/curl");
    c.metadata.sourceIP = QStringLiteral("127.0.0.1");
    c.metadata.sourcePort = QStringLiteral("50000");
    c.metadata.destinationIP = QStringLiteral("93.184.216.34");
    c.metadata.destinationPort = QStringLiteral("443");
    return c;
}

// Takes the list by value and moves it on, so a caller can keep changing its own list and build
// the next snapshot from it.
Snapshot snapshot(QList<Connection> connections, qint64 up = 0, qint64 down = 0) {
    return Snapshot{up, down, std::move(connections)};
}

class ConnectionsTest : public ::testing::Test {
protected:
    // The messages for relative times are state of the whole process, so they are set once before
    // the first test; the expected Chinese times depend on them.
    static void SetUpTestSuite() {
        RelativeTime::setLocaleMessages(QStringLiteral("zh_cn"),
                                        std::make_shared<ClashCustomMessages>());
    }
};

// --- toShow ---

TEST_F(ConnectionsTest, RatesAreTheChangeOverTheRealTimeBetweenSnapshots) {
    // The growth is added to totals of 1000 up and 7000 down, and the rate is growth divided by
    // elapsed time: 4096 bytes in 2000 ms and 1024 bytes in 500 ms both give 2048 per second,
    // shown as 2.0 KB/s. A direction without growth is left out, and "-" stands for no rate at
    // all. An elapsed time of zero counts as one second, so nothing is divided by zero.
    struct Case {
        const char* name;
        bool seenBefore;
        qint64 upGrowth;
        qint64 downGrowth;
        std::chrono::milliseconds elapsed;
        QString speed;
    } cases[] = {
        {"first sighting", false, 2048, 2048, 1000ms, QStringLiteral("-")},
        {"upload grew by 2 KB in a second", true, 2048, 0, 1000ms, QStringLiteral("↑ 2.0 KB/s")},
        {"upload grew by 500 bytes", true, 500, 0, 1000ms, QStringLiteral("↑ 500.0 Byte/s")},
        {"both grew", true, 2048, 1536, 1000ms, QStringLiteral("↑ 2.0 KB/s\n↓ 1.5 KB/s")},
        {"only download", true, 0, 3072, 1000ms, QStringLiteral("↓ 3.0 KB/s")},
        {"nothing moved", true, 0, 0, 1000ms, QStringLiteral("-")},
        {"late snapshot: 4 KB in two seconds", true, 4096, 0, 2000ms, QStringLiteral("↑ 2.0 KB/s")},
        {"early snapshot: 1 KB in half a second", true, 1024, 0, 500ms,
         QStringLiteral("↑ 2.0 KB/s")},
        {"no time between them counts as a second", true, 500, 0, 0ms,
         QStringLiteral("↑ 500.0 Byte/s")},
    };
    for (const Case& c : cases) {
        // Left empty for a first sighting: with no earlier totals the 2048 bytes are not growth,
        // and the rate stays "-".
        QList<Connection> previous;
        if (c.seenBefore) {
            previous.append(connection(QStringLiteral("a"), 1000, 7000));
        }
        // A named list and not a temporary, because toShow() sorts the list it is given.
        QList<Connection> current{
            connection(QStringLiteral("a"), 1000 + c.upGrowth, 7000 + c.downGrowth)};
        const auto rows = toShow(previous, current, c.elapsed, kNow);
        ASSERT_EQ(rows.size(), 1) << c.name;
        EXPECT_EQ(rows[0].speed, c.speed) << c.name;
    }
}

TEST_F(ConnectionsTest, RowTextsFollowTheConnection) {
    // The totals sit at the edges of the units: 1536 bytes are exactly 1.5 KB, and 1048577 is one
    // byte over 1 MB, shown as 1.0 MB.
    Connection withPayload = connection(QStringLiteral("a"), 1536, 1048577, 5);
    withPayload.rule = QStringLiteral("DomainSuffix");
    withPayload.rulePayload = QStringLiteral("example.com");
    // A start 100 minutes back is about 1.7 hours and reads as 2 hours, so the text rounds and
    // does not cut off. Without a host, the row falls back to destination IP and port.
    Connection noHost = connection(QStringLiteral("b"), 0, 0, 100);
    noHost.metadata.host.clear();
    noHost.metadata.network = QStringLiteral("udp");
    // The older connection is put in second on purpose, so that the order of the rows can only
    // come from sorting.
    QList<Connection> current{withPayload, noHost};
    const auto rows = toShow({}, current, 1000ms, kNow);
    ASSERT_EQ(rows.size(), 2);
    // Oldest first: b started 100 minutes ago.
    const ConnectionShow& b = rows[0];
    const ConnectionShow& a = rows[1];
    EXPECT_EQ(b.id, QStringLiteral("b"));
    EXPECT_EQ(b.host, QStringLiteral("93.184.216.34:443"));
    EXPECT_EQ(b.network, QStringLiteral("UDP"));
    EXPECT_EQ(b.rule, QStringLiteral("Match"));
    EXPECT_EQ(b.time, QStringLiteral("2 小时前"));
    EXPECT_EQ(a.host, QStringLiteral("a.example"));
    EXPECT_EQ(a.rule, QStringLiteral("DomainSuffix :: example.com"));
    EXPECT_EQ(a.chains, QStringLiteral("香港 01 / 节点选择"));
    EXPECT_EQ(a.process, QStringLiteral("/usr/bin/curl"));
    EXPECT_EQ(a.type, QStringLiteral("HTTP"));
    EXPECT_EQ(a.upload, QStringLiteral("1.5 KB"));
    EXPECT_EQ(a.download, QStringLiteral("1.0 MB"));
    EXPECT_EQ(a.sourceIP, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(a.time, QStringLiteral("5 分钟前"));
    EXPECT_EQ(current[0].id, QStringLiteral("b")) << "the snapshot itself is sorted";
}

// Texts taken over from the previous rows must still follow every field that changed.
TEST_F(ConnectionsTest, RowsBuiltOnPreviousRowsFollowChangedFields) {
    const QList<ConnectionRow> firstRows =
        makeRows({connection(QStringLiteral("a"), 100, 200, 5)}, {}, {}, 1000ms, kNow);
    // The download grows from 200 to 2248, which is 2048 bytes in one second and gives the rate of
    // 2.0 KB/s; the total of 2248 reads as 2.2 KB. The upload stays at 100 and must not appear in
    // the rate.
    Connection moved = connection(QStringLiteral("a"), 100, 2248, 5);
    moved.chains = {QStringLiteral("日本 02"), QStringLiteral("节点选择")};
    moved.metadata.host.clear();
    // The index gives each connection's position in the previous rows, and it has to match
    // firstRows, where "a" is at 0.
    const QHash<QString, qsizetype> index{{QStringLiteral("a"), 0}};
    // The time moves on by an hour, so a connection that was 5 minutes old is now 65 minutes old
    // and reads "约一小时前".
    const auto rows = makeRows({moved}, firstRows, index, 1000ms, kNow.addSecs(3600));
    // The same connection built without previous rows serves as the reference: a text wrongly
    // carried over would differ from it. Speed is not among the compared columns, since a row
    // without a predecessor has no rate.
    const auto fresh = makeRows({moved}, {}, {}, 1000ms, kNow.addSecs(3600));
    ASSERT_EQ(rows.size(), 1);
    const ConnectionShow shown = showOf(rows[0]);
    for (const ConnectionColumn column :
         {ConnectionColumn::Host, ConnectionColumn::Network, ConnectionColumn::Chains,
          ConnectionColumn::Rule, ConnectionColumn::Time}) {
        EXPECT_EQ(cell(rows[0], column), cell(fresh[0], column)) << static_cast<int>(column);
    }
    EXPECT_EQ(shown.chains, QStringLiteral("日本 02 / 节点选择"));
    EXPECT_EQ(shown.host, QStringLiteral("93.184.216.34:443"));
    EXPECT_EQ(shown.upload, QStringLiteral("100.0 Byte"));
    EXPECT_EQ(shown.download, QStringLiteral("2.2 KB"));
    EXPECT_EQ(shown.speed, QStringLiteral("↓ 2.0 KB/s"));
    EXPECT_EQ(shown.time, QStringLiteral("约一小时前"));

    // The cells that changed are found without their texts; the upload and the route's own
    // texts (type, process, source) did not change.
    const quint32 changed = changedCells(firstRows[0], rows[0]);
    QSet<int> columns;
    // Bit i of the mask stands for column i, so the column numbers must fit into 32 bits.
    for (int i = 0; i < kConnectionColumns; ++i) {
        if (changed & (quint32(1) << i)) {
            columns.insert(i);
        }
    }
    using C = ConnectionColumn;
    // Upload is missing because 100 stayed 100. Speed is present because it went from "-" to a
    // rate, and Time because the clock moved on although the start did not.
    EXPECT_EQ(columns, (QSet<int>{static_cast<int>(C::Host), static_cast<int>(C::Chains),
                                  static_cast<int>(C::Speed), static_cast<int>(C::Download),
                                  static_cast<int>(C::Time)}));
}

TEST_F(ConnectionsTest, StartTimesInTheCoresFormsSortAlike) {
    // All five name the same second in different forms. The offsets are taken out (16:30 at +08:00
    // and 03:30 at -05:00 are both 08:30 UTC), with or without a colon. Fractions are read as
    // decimals, so .5 is 500 ms, and digits beyond milliseconds are dropped, so .123456789 is 123
    // ms.
    const struct {
        const char* text;
        qint64 msecs;
    } cases[] = {
        {"2024-05-01T08:30:00Z", 1714552200000},
        {"2024-05-01T08:30:00.123456789Z", 1714552200123},
        {"2024-05-01T16:30:00.5+08:00", 1714552200500},
        {"2024-05-01T03:30:00-05:00", 1714552200000},
        {"2024-05-01T08:30:00.000+0000", 1714552200000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(startMSecs(QString::fromLatin1(c.text)), c.msecs) << c.text;
    }
    // A text without a zone is taken as local time. The expected value is computed in local time
    // too, so the test holds in any time zone.
    const QDateTime local(QDate(2024, 5, 1), QTime(8, 30));
    EXPECT_EQ(startMSecs(QStringLiteral("2024-05-01 08:30:00.000")), local.toMSecsSinceEpoch());
    // A text that is no time must give a value below that of the 1970 date, so such a connection
    // sorts to the old end of the table.
    EXPECT_LT(startMSecs(QStringLiteral("yesterday")), startMSecs(QStringLiteral("1970-01-01Z")));
}

// --- the model ---

TEST_F(ConnectionsTest, TheModelChangesInPlaceAcrossSnapshots) {
    ConnectionsTable table;
    ConnectionsModel& model = *table.model();
    // The spies are never cleared, so the counts below are totals since the start of the test, not
    // per update.
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    QSignalSpy layout(&model, &QAbstractItemModel::layoutChanged);
    // An arbitrary starting point. The test passes the times itself, so the elapsed seconds are
    // exact and nothing has to wait.
    const auto t0 = ConnectionsTable::Clock::time_point{};

    table.update(snapshot({connection(QStringLiteral("a"), 0, 0, 9),
                           connection(QStringLiteral("b"), 0, 0, 8),
                           connection(QStringLiteral("c"), 0, 0, 7)}),
                 t0, kNow);
    EXPECT_EQ(inserted.size(), 1);  // one run of three rows
    EXPECT_EQ(model.rowCount(), 3);

    // a closed, b moved 1 KB, c unchanged, d new (the newest, so appended).
    table.update(snapshot({connection(QStringLiteral("d"), 0, 0, 1),
                           connection(QStringLiteral("c"), 0, 0, 7),
                           connection(QStringLiteral("b"), 2048, 0, 8)}),
                 t0 + 1s, kNow);
    // The removal of a is the first one, and the row for d is the second insertion after the
    // initial run of three.
    EXPECT_EQ(removed.size(), 1);
    EXPECT_EQ(inserted.size(), 2);
    ASSERT_EQ(changed.size(), 1) << "only b changed";
    // With a removed, b has moved up to row 0. The first argument of dataChanged is the top left
    // index and the third is the list of roles.
    EXPECT_EQ(changed[0][0].value<QModelIndex>().row(), 0);
    const auto roles = changed[0][2].value<QList<int>>();
    // The relative time is not among the roles because all updates pass the same kNow. A view
    // therefore redraws two cells and not the whole row.
    EXPECT_EQ(QSet<int>(roles.begin(), roles.end()),
              (QSet<int>{model.role("speed"), model.role("upload")}));
    // The snapshot listed d, c, b; the rows follow the start times of 8, 7 and 1 minutes ago.
    EXPECT_EQ(table.shownIds(),
              (QList<QString>{QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d")}));
    // The upload grew by 2048 bytes between t0 and t0 + 1s.
    EXPECT_EQ(model.data(model.index(0), model.role("speed")).toString(),
              QStringLiteral("↑ 2.0 KB/s"));

    // Nothing moved but c's download, two seconds later.
    table.update(snapshot({connection(QStringLiteral("b"), 2048, 0, 8),
                           connection(QStringLiteral("c"), 0, 4096, 7),
                           connection(QStringLiteral("d"), 0, 0, 1)}),
                 t0 + 3s, kNow);
    EXPECT_EQ(removed.size(), 1);
    EXPECT_EQ(inserted.size(), 2);
    // Two more signals on top of the earlier one. Row b changes although its connection did not:
    // its total is still 2048, so there is no growth and the rate falls back to "-".
    ASSERT_EQ(changed.size(), 3) << "b's rate went back to '-', c's download moved";
    EXPECT_EQ(model.data(model.index(0), model.role("speed")).toString(), QStringLiteral("-"));
    // The time since the last snapshot is two seconds, from t0 + 1s to t0 + 3s, so 4096 bytes make
    // 2.0 KB/s.
    EXPECT_EQ(model.data(model.index(1), model.role("speed")).toString(),
              QStringLiteral("↓ 2.0 KB/s"));
    // A reset or a layout change would make attached views rebuild and could lose their selection,
    // so the model has to get by with row and data signals.
    EXPECT_EQ(reset.size(), 0);
    EXPECT_EQ(layout.size(), 0);

    table.update(std::nullopt, t0 + 4s, kNow);  // a JSON null: an empty snapshot
    // The rows go away as ordinary removals; the reset count after this is still zero.
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_EQ(reset.size(), 0);
}

// Three connections that differ in host, rule, chain and process.
QList<Connection> mixedConnections() {
    // The start times of 3, 2 and 1 minutes ago fix the order a, b, c. Fields that are not
    // overridden keep the shared values, so a and b both have the 香港 chain while c does not.
    Connection a = connection(QStringLiteral("a"), 0, 0, 3);
    a.metadata.host = QStringLiteral("video.example");
    Connection b = connection(QStringLiteral("b"), 0, 0, 2);
    b.metadata.host = QStringLiteral("mail.test");
    b.rule = QStringLiteral("DomainSuffix");
    b.rulePayload = QStringLiteral("example");
    Connection c = connection(QStringLiteral("c"), 0, 0, 1);
    c.metadata.host = QStringLiteral("10.0.0.1");
    c.chains = {QStringLiteral("DIRECT")};
    c.metadata.processPath = QStringLiteral("/opt/Game/game.exe");
    return {a, b, c};
}

TEST_F(ConnectionsTest, TheFilterKeepsRowsByHostRuleChainOrProcess) {
    // "example" finds a by its host and b by its rule payload, since b's host ends in .test.
    // "direct" and "GAME.EXE" show that case is ignored in both directions.
    const struct {
        const char* filter;
        QList<QString> shown;
    } cases[] = {
        {"", {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}},
        {"example", {QStringLiteral("a"), QStringLiteral("b")}},  // host, rule payload
        {"direct", {QStringLiteral("c")}},                        // chain, any case
        {"香港", {QStringLiteral("a"), QStringLiteral("b")}},
        {"GAME.EXE", {QStringLiteral("c")}},  // process
        {"  mail ", {QStringLiteral("b")}},   // blanks around are ignored
        {"nothing", {}},
    };
    for (const auto& c : cases) {
        // Each case gets a new table, so no filter or rows carry over from the one before.
        ConnectionsTable table;
        table.update(snapshot(mixedConnections()), {}, kNow);
        table.setFilter(QString::fromUtf8(c.filter));
        EXPECT_EQ(table.shownIds(), c.shown) << c.filter;
        // A later snapshot stays filtered, and clearing the filter brings every row back.
        table.update(snapshot(mixedConnections()), {}, kNow);
        EXPECT_EQ(table.shownIds(), c.shown) << c.filter;
        // All three rows return without another snapshot, so the table must keep the filtered ones
        // and not drop them.
        table.setFilter({});
        EXPECT_EQ(table.model()->rowCount(), 3) << c.filter;
    }
}

TEST_F(ConnectionsTest, PausingFreezesTheRowsWhileSnapshotsGoOn) {
    ConnectionsTable table;
    table.update(snapshot(mixedConnections()), {}, kNow);
    table.setPaused(true);
    QSignalSpy changed(table.model(), &QAbstractItemModel::dataChanged);
    QSignalSpy removed(table.model(), &QAbstractItemModel::rowsRemoved);
    // In the later state a is closed and b has sent 4096 bytes. If the pause let anything through,
    // there would be one removal and one change.
    QList<Connection> later = mixedConnections();
    later.removeFirst();
    later[0].upload = 4096;
    table.update(snapshot(later), ConnectionsTable::Clock::time_point{} + 1s, kNow);
    EXPECT_EQ(table.model()->rowCount(), 3);
    EXPECT_EQ(changed.size() + removed.size(), 0);
    // holds() answers from the latest snapshot, not from the frozen rows: a is still shown at this
    // point but no longer held.
    EXPECT_FALSE(table.holds(QStringLiteral("a"))) << "the last snapshot is still followed";
    // The filter works on the frozen rows.
    table.setFilter(QStringLiteral("video"));
    // Connection a is missing from the latest snapshot, so it can be found only if the filter runs
    // over the frozen rows.
    EXPECT_EQ(table.shownIds(), QList<QString>{QStringLiteral("a")});
    table.setFilter({});

    table.setPaused(false);
    // Ending the pause brings in the latest snapshot at once, with no further update() needed.
    EXPECT_EQ(table.shownIds(), (QList<QString>{QStringLiteral("b"), QStringLiteral("c")}));
    // b went from 0 to 4096 bytes between the first snapshot and the one received one second
    // later, so the rate is correct even though that snapshot arrived during the pause.
    EXPECT_EQ(table.model()->data(table.model()->index(0), table.model()->role("speed")),
              QStringLiteral("↑ 4.0 KB/s"));
}

// --- the screen state against a scripted controller ---

// Answers DELETE with 204 and refuses the WebSocket upgrade (the tests feed snapshots
// themselves).
struct ScriptedController {
    ScriptedHttpServer server;
    ScriptedController() {
        server.setHandler([](const testsupport::RecordedRequest& request, QTcpSocket* socket) {
            socket->write(request.method == "DELETE" ? ScriptedHttpServer::response(204)
                                                     : ScriptedHttpServer::response(404));
        });
    }
    // Returns the targets in the order of arrival. Other requests, such as the refused WebSocket
    // upgrades, are left out so that they do not disturb the counts.
    QList<QByteArray> deletes() const {
        QList<QByteArray> targets;
        for (const auto& request : server.requests()) {
            if (request.method == "DELETE") {
                targets.append(request.target);
            }
        }
        return targets;
    }
};

TEST_F(ConnectionsTest, ClosingAllWithAFilterClosesOnlyTheShownRows) {
    // The declaration order matters here and in the next test: locals are destroyed in reverse, so
    // the screen state goes first, then the program it is attached to, and the server last.
    ScriptedController controller;
    TestContainer program(controller.server.address());
    ConnectionsPageState state;
    state.attach(program.container());
    state.onSnapshot(snapshot(mixedConnections()));
    EXPECT_EQ(state.closeAllTip(), QStringLiteral("断开所有连接"));

    // Leaves a and b, the same two rows as in the filter table above.
    state.setFilter(QStringLiteral("example"));
    EXPECT_NE(state.closeAllTip(), QStringLiteral("断开所有连接"));
    state.closeAll();
    ASSERT_TRUE(spinUntil([&] { return controller.deletes().size() == 2; }));
    // Waits a little longer after the second request, so that an unwanted third one, for the
    // hidden row c, would arrive and fail the comparison.
    testsupport::spin(200ms);
    QList<QByteArray> closed = controller.deletes();
    std::sort(closed.begin(), closed.end());  // separate requests, in any order
    EXPECT_EQ(closed, (QList<QByteArray>{"/connections/a", "/connections/b"}));

    state.setFilter({});
    state.closeAll();
    // The third request in total. Without a filter a single DELETE on the collection closes
    // everything, not one request for each row.
    ASSERT_TRUE(spinUntil([&] { return controller.deletes().size() == 3; }));
    EXPECT_EQ(controller.deletes().last(), "/connections");
}

TEST_F(ConnectionsTest, TheDialogKeepsItsConnectionAndFollowsItsStatus) {
    ScriptedController controller;
    TestContainer program(controller.server.address());
    ConnectionsPageState state;
    state.attach(program.container());
    // Started 2 minutes ago against 3 for a, so it becomes row 1, the row that detail(1) opens.
    Connection noHost = connection(QStringLiteral("b"), 1536, 2048, 2);
    noHost.metadata.host.clear();
    noHost.metadata.network = QStringLiteral("udp");
    noHost.rule = QStringLiteral("GeoIP");
    noHost.rulePayload = QStringLiteral("CN");
    state.onSnapshot(snapshot({connection(QStringLiteral("a"), 0, 0, 3), noHost}));
    state.detail(1);

    QStringList shown;
    // Joins label and value into one string per row, so a single comparison covers the texts,
    // their number and their order.
    for (const QVariant& row : state.detailRows()) {
        const QVariantMap map = row.toMap();
        shown.append(map[QStringLiteral("label")].toString() + u'=' +
                     map[QStringLiteral("value")].toString());
    }
    // The dialog does not fall back to the IP as the table does: with the host cleared, the domain
    // row shows just ":443" and the address has a row of its own.
    EXPECT_EQ(shown, (QStringList{
                         QStringLiteral("ID=b"),
                         QStringLiteral("网络=UDP"),
                         QStringLiteral("类型=HTTP"),
                         QStringLiteral("域名=:443"),
                         QStringLiteral("IP=93.184.216.34:443"),
                         QStringLiteral("来源=127.0.0.1:50000"),
                         QStringLiteral("进程=/usr/bin/curl"),
                         QStringLiteral("路径=/usr/bin/curl"),
                         QStringLiteral("规则=GeoIP :: CN"),
                         QStringLiteral("代理=香港 01 / 节点选择"),
                         QStringLiteral("上传=1.5 KB"),
                         QStringLiteral("下载=2.0 KB"),
                     }));
    EXPECT_TRUE(state.detailAlive());

    // The connection moves on: the dialog keeps its values; then it is gone.
    noHost.upload = 999999;
    state.onSnapshot(snapshot({connection(QStringLiteral("a"), 0, 0, 3), noHost}));
    // Row 10 is the upload in the list above. The new total of 999999 bytes would read as 976.6
    // KB, so 1.5 KB shows that the values are those from the moment the dialog opened.
    EXPECT_EQ(state.detailRows()[10].toMap()[QStringLiteral("value")], QStringLiteral("1.5 KB"));
    EXPECT_TRUE(state.detailAlive());
    // Created just before the connection disappears, so the single signal counted below belongs to
    // that change.
    QSignalSpy status(&state, &ConnectionsPageState::detailAliveChanged);
    state.onSnapshot(snapshot({connection(QStringLiteral("a"), 0, 0, 3)}));
    EXPECT_FALSE(state.detailAlive());
    EXPECT_EQ(status.size(), 1);

    state.closeDetailConnection();
    ASSERT_TRUE(spinUntil([&] { return controller.deletes().size() == 1; }));
    // The request still names b although the last snapshot no longer has it: the dialog holds on
    // to the id by itself.
    EXPECT_EQ(controller.deletes()[0], "/connections/b");
}

TEST_F(ConnectionsTest, ScrollingDownHidesTheCloseAllButtonAndUpShowsIt) {
    ConnectionsPageState state;
    // Each position is compared with the one before it, and the state carries over from step to
    // step. Moving from 0 to 40 hides the button, going back from 80 to 60 shows it, a repeated 60
    // changes nothing, and 10 to 20 hides it again even this close to the top.
    const struct {
        qreal y;
        bool shown;
    } steps[] = {{0, true},  {40, false}, {80, false}, {60, true},
                 {60, true}, {10, true},  {20, false}};
    for (const auto& step : steps) {
        state.scrolled(step.y);
        EXPECT_EQ(state.showCloseAllButton(), step.shown) << step.y;
    }
}

// The stream drops: the title says the data is stale until the reopened stream delivers.
TEST_F(ConnectionsTest, TheTitleTellsWhileTheStreamIsDown) {
    QWebSocketServer server(QStringLiteral("connections"), QWebSocketServer::NonSecureMode);
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QList<QWebSocket*> sockets;
    // Runs from the event loop while spinUntil() waits. Each new socket gets a snapshot right
    // away, so a reopened stream delivers data without further help from the test.
    QObject::connect(&server, &QWebSocketServer::newConnection, [&] {
        while (QWebSocket* socket = server.nextPendingConnection()) {
            sockets.append(socket);
            // The totals of 2048 and 1536 bytes are the 2.0 KB and 1.5 KB expected in the title.
            socket->sendTextMessage(
                QStringLiteral("{\"uploadTotal\":2048,\"downloadTotal\":1536,\"connections\":[]}"));
        }
    });
    TestContainer program(QStringLiteral("127.0.0.1:%1").arg(server.serverPort()));
    ConnectionsPageState state;
    state.attach(program.container());
    // The totals appear only after the connection is open and the first message is read, so the
    // exact title is checked after this wait.
    ASSERT_TRUE(spinUntil([&] { return state.title().contains(QStringLiteral("2.0 KB")); }));
    EXPECT_EQ(state.title(), QStringLiteral("连接(总量: 上传 2.0 KB / 下载 1.5 KB)"));
    EXPECT_FALSE(state.stale());

    // Closes from the server's side while the server goes on listening, so the client loses its
    // stream but can open a new one.
    sockets[0]->close();
    ASSERT_TRUE(spinUntil([&] { return state.stale(); }));
    // The last totals stay in the title and the notice comes after them.
    EXPECT_TRUE(state.title().startsWith(QStringLiteral("连接(总量: 上传 2.0 KB / 下载 1.5 KB)")));
    EXPECT_TRUE(state.title().contains(QStringLiteral("数据已过期")));
    // The limit of five seconds leaves ample room for the pause before the stream is opened again.
    ASSERT_TRUE(spinUntil([&] { return !state.stale(); }, 5s)) << "reopened after a second";
    // One socket for the first stream and one for the reopened one; a higher number would mean
    // that the client connected more often than needed.
    EXPECT_EQ(sockets.size(), 2);
}

}  // namespace
