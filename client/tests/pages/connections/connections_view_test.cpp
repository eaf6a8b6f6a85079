// The connections screen in a window over a connections stream that the test feeds on loopback:
// after rows come and go the window comes to rest (frames counted as they are swapped) with the
// view where it was, and the accessibility tree holds only the rows that are there.
#include "app/bean/connection_bean.h"
#include "app/bean/json_mapping.h"
#include "run_task.h"
#include "screen_fixture.h"

#include <gtest/gtest.h>
#include <QAccessible>
#include <QPointer>
#include <QQuickItem>
#include <QWebSocket>
#include <QWebSocketServer>

#include <memory>

using namespace std::chrono_literals;
using screentest::kFramesAtRest;
using screentest::Screen;
using testsupport::spin;
using testsupport::spinUntil;

namespace {

// The controller's connections stream, sending the snapshots the test hands it.
class SnapshotFeed {
public:
    SnapshotFeed() : _server(QStringLiteral("connections"), QWebSocketServer::NonSecureMode) {
        _server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&_server, &QWebSocketServer::newConnection, &_server, [this] {
            while (QWebSocket* socket = _server.nextPendingConnection()) {
                _subscribers.append(socket);
            }
        });
    }

    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(_server.serverPort()); }
    bool waitForSubscriber() {
        return spinUntil([this] { return !_subscribers.isEmpty(); });
    }
    void send(const Snapshot& snapshot) {
        const QString text =
            QString::fromUtf8(JsonMapping::dumpCompact(JsonMapping::toJson(snapshot)));
        for (const QPointer<QWebSocket>& socket : _subscribers) {
            if (socket) {
                socket->sendTextMessage(text);
            }
        }
    }

private:
    QWebSocketServer _server;
    QList<QPointer<QWebSocket>> _subscribers;
};

// Connections `first` to `last - 1`, started one second apart in that order.
Snapshot connections(int first, int last) {
    const QDateTime base = QDateTime::currentDateTimeUtc().addSecs(-3600);
    Snapshot snapshot;
    for (int serial = first; serial < last; ++serial) {
        Connection c;
        c.id = QStringLiteral("conn-%1").arg(serial);
        c.upload = serial;
        c.start = base.addSecs(serial).toString(Qt::ISODateWithMs);
        c.chains = {QStringLiteral("DIRECT")};
        c.rule = QStringLiteral("Match");
        c.metadata.network = QStringLiteral("tcp");
        c.metadata.host = QStringLiteral("host%1.example").arg(serial);
        c.metadata.destinationPort = QStringLiteral("443");
        snapshot.connections.append(c);
    }
    return snapshot;
}

class ConnectionsView : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::TestContainer::Options options;
        options.controllerAddress = feed.address();
        screen = std::make_unique<Screen>(std::move(options));
        screen->usePage(QStringLiteral("ConnectionsPage"));
        ASSERT_TRUE(screen->open(QStringLiteral("/tab/connections/"),
                                 QStringLiteral("connectionsPage"), 900, 650));
        ASSERT_TRUE(feed.waitForSubscriber());
        table = screen->find<QQuickItem>(QStringLiteral("connectionsTable"));
        ASSERT_NE(table, nullptr);
    }

    // Sends `snapshot` and waits until the table shows its rows.
    void show(const Snapshot& snapshot) {
        feed.send(snapshot);
        ASSERT_TRUE(spinUntil(
            [&] { return table->property("count").toInt() == snapshot.connections.size(); }));
        spin(300ms);  // the frame that shows them
    }

    // The index of the row at the top of the view.
    int topRow() {
        int index = -1;
        QMetaObject::invokeMethod(table, "indexAt", Q_RETURN_ARG(int, index), Q_ARG(qreal, 10.0),
                                  Q_ARG(qreal, table->property("contentY").toReal() + 10.0));
        return index;
    }

    // What a screen reader finds under the table.
    int accessibleRows() {
        QAccessibleInterface* list = QAccessible::queryAccessibleInterface(table);
        return list ? list->childCount() : -1;
    }

    SnapshotFeed feed;
    std::unique_ptr<Screen> screen;
    QQuickItem* table = nullptr;
};

TEST_F(ConnectionsView, AfterRowsComeAndGoTheWindowRestsWhereItWas) {
    show(connections(0, 300));
    EXPECT_EQ(topRow(), 0);
    EXPECT_LE(screen->framesDrawnIn(3s), kFramesAtRest) << "with rows that stay as they are";

    // The oldest hundred close, every row in view among them, and a hundred new ones open.
    show(connections(100, 400));
    EXPECT_EQ(topRow(), 0) << "the view stays at the start of the list";
    EXPECT_LE(screen->framesDrawnIn(3s), kFramesAtRest) << "after rows left and came";
}

TEST_F(ConnectionsView, TheAccessibilityTreeHoldsOnlyTheRowsThatAreThere) {
    // As when a screen reader is running: every text and control takes part.
    QAccessible::setActive(true);
    const int empty = accessibleRows();
    show(connections(0, 300));
    EXPECT_GT(accessibleRows(), empty);
    // Scrolled through, so that rows are built, put aside and built again.
    for (const qreal y : {4000.0, 9000.0, 0.0}) {
        table->setProperty("contentY", y);
        spin(100ms);
    }
    show(connections(0, 0));
    EXPECT_EQ(accessibleRows(), empty);
}

}  // namespace
