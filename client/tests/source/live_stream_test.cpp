// LiveStream: reopening after failures with the back-off, on a schedule the test runs by hand,
// and against a loopback WebSocket server that drops its clients.
#include "app/source/live_stream.h"
#include "app/source/request.h"
#include "run_task.h"

#include <gtest/gtest.h>
#include <QTcpServer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <deque>
#include <limits>

using namespace std::chrono_literals;
using testsupport::spinUntil;

namespace {

// Each delay is 1 s doubled once per attempt, so attempt 4 waits 16 s, and attempt 5 would wait 32
// s but is held at 30 s. A negative attempt counts as attempt 0, and the largest int must still
// give 30 s, so the doubling may not overflow on its way to the cap.
TEST(StreamBackoff, DoublesFromOneSecondUpToThirty) {
    const struct {
        int attempt;
        std::chrono::milliseconds delay;
    } cases[] = {{-1, 1s}, {0, 1s},  {1, 2s},  {2, 4s},   {3, 8s},
                 {4, 16s}, {5, 30s}, {6, 30s}, {40, 30s}, {std::numeric_limits<int>::max(), 30s}};
    for (const auto& c : cases) {
        EXPECT_EQ(streamBackoff(c.attempt), c.delay) << "attempt " << c.attempt;
    }
}

// A WebSocket server on loopback: records connections, can greet each client with one message
// and drop it right away.
class DroppingServer {
public:
    DroppingServer() : _server(QStringLiteral("test"), QWebSocketServer::NonSecureMode) {
        // Port 0 lets the system choose a free port, which address() reads back from the listening
        // server.
        _server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&_server, &QWebSocketServer::newConnection, [this] {
            // One signal may stand for several waiting clients, so the loop takes them until the
            // queue returns null.
            while (QWebSocket* socket = _server.nextPendingConnection()) {
                ++connections;
                // The sockets remain children of _server; the list only keeps them in order of
                // arrival, so that a test can reach the first client as sockets[0].
                sockets.append(socket);
                if (!greeting.isEmpty()) {
                    socket->sendTextMessage(greeting);
                }
                if (dropAfterGreeting) {
                    socket->close();
                }
            }
        });
    }
    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(_server.serverPort()); }

    // The greeting and the drop flag are read at each new connection, so a change applies to
    // clients that connect later.
    QString greeting;
    bool dropAfterGreeting = false;
    int connections = 0;
    QList<QWebSocket*> sockets;

private:
    QWebSocketServer _server;
};

// An address on which nothing listens: a connection there is refused at once.
QString refusedAddress() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    // The port has to be read before close(), because a closed server reports port 0.
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("127.0.0.1:%1").arg(port);
}

// The reopen timer, run by hand: each request is kept with its delay.
struct ManualSchedule {
    struct Pending {
        std::chrono::milliseconds delay;
        std::function<void()> run;
    };
    std::deque<Pending> pending;
    // Unlike pending, this list never shrinks, so it holds the whole history of requested delays.
    QList<std::chrono::milliseconds> delays;

    // The returned function keeps a pointer to this object, so the schedule has to outlive the
    // stream that uses it. The tests declare it before the stream for that reason.
    LiveStream<NetSpeed>::Schedule schedule() {
        return [this](std::chrono::milliseconds delay, std::function<void()> run) {
            delays.append(delay);
            pending.push_back({delay, std::move(run)});
        };
    }
    bool waitForOne() {
        return spinUntil([&] { return !pending.empty(); });
    }
    void runNext() {
        // The entry is taken out of the queue before it runs, since running it may reopen the
        // stream and push a new entry.
        auto next = std::move(pending.front());
        pending.pop_front();
        next.run();
    }
};

// The traffic stream of a controller whose address the test can change between openings.
struct Controller {
    QString address;
    int opened = 0;
    LiveStream<NetSpeed>::Open open() {
        // The address is read when the function runs, not when open() is called, so a new address
        // takes effect at the next opening.
        return [this] {
            ++opened;
            return Request(address, QUrl()).traffic();
        };
    }
};

TEST(LiveStream, RepeatedFailuresBackOffUpToThirtySeconds) {
    Controller controller{refusedAddress()};
    ManualSchedule timer;
    QObject context;
    LiveStream<NetSpeed> stream(&context, controller.open(), timer.schedule());
    QList<bool> upChanges;
    stream.setOnUpChanged([&](bool up) { upChanges.append(up); });
    stream.start([](std::optional<NetSpeed>) {});
    for (int i = 0; i < 7; ++i) {
        ASSERT_TRUE(timer.waitForOne()) << "failure " << i;
        EXPECT_FALSE(stream.isUp());
        timer.runNext();
    }
    // The loop runs seven reopens after the opening made by start(), which makes eight openings.
    // Waiting for the eighth failure lets the last one finish before the counts are compared.
    ASSERT_TRUE(timer.waitForOne());
    EXPECT_EQ(timer.delays.mid(0, 7),
              (QList<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));
    EXPECT_EQ(controller.opened, 8);
    EXPECT_TRUE(upChanges.isEmpty()) << "never up, so never told down";
}

TEST(LiveStream, AMessageAfterReopeningResetsTheBackOff) {
    DroppingServer server;
    server.greeting = QStringLiteral("{\"up\":7,\"down\":9}");
    server.dropAfterGreeting = true;
    Controller controller{refusedAddress()};
    ManualSchedule timer;
    QObject context;
    LiveStream<NetSpeed> stream(&context, controller.open(), timer.schedule());
    QList<bool> upChanges;
    QList<NetSpeed> samples;
    stream.setOnUpChanged([&](bool up) { upChanges.append(up); });
    // An empty sample would be stored as a default NetSpeed, so an unexpected empty delivery would
    // show up as an extra entry in the list.
    stream.start(
        [&](std::optional<NetSpeed> sample) { samples.append(sample.value_or(NetSpeed{})); });

    ASSERT_TRUE(timer.waitForOne());
    timer.runNext();  // refused again
    ASSERT_TRUE(timer.waitForOne());
    // The address must change before runNext(), which opens the stream at once with whatever
    // address is set.
    controller.address = server.address();
    timer.runNext();  // reaches the server: one sample, then dropped
    ASSERT_TRUE(timer.waitForOne());

    EXPECT_EQ(samples, QList<NetSpeed>{(NetSpeed{7, 9})});
    EXPECT_EQ(upChanges, (QList<bool>{true, false}));
    // Two refusals ask for 1 s and 2 s. The message then sets the attempt back to 0, so the drop
    // after it asks for 1 s again and leaves attempt() at 1.
    EXPECT_EQ(timer.delays, (QList<std::chrono::milliseconds>{1s, 2s, 1s}));
    EXPECT_EQ(stream.attempt(), 1);
    EXPECT_FALSE(stream.isUp());
}

TEST(LiveStream, StopAndDestructionCancelAPendingReopen) {
    Controller controller{refusedAddress()};
    ManualSchedule timer;
    QObject context;
    {
        LiveStream<NetSpeed> stream(&context, controller.open(), timer.schedule());
        stream.start([](std::optional<NetSpeed>) {});
        ASSERT_TRUE(timer.waitForOne());
        stream.stop();
        // stop() cannot take the callback out of this hand-run queue, so the callback still runs
        // and has to do nothing: the count of openings stays at 1.
        timer.runNext();
        EXPECT_EQ(controller.opened, 1);
        EXPECT_FALSE(stream.isRunning());

        // A stopped stream can be started again. start() opens directly, without the schedule, and
        // the refusal leaves a new callback pending when the scope destroys the stream.
        stream.start([](std::optional<NetSpeed>) {});
        ASSERT_TRUE(timer.waitForOne());
        EXPECT_EQ(controller.opened, 2);
    }
    timer.runNext();  // the stream is gone: the callback must not touch it
    EXPECT_EQ(controller.opened, 2);
}

TEST(LiveStream, TheDefaultTimerDiesWithTheContext) {
    Controller controller{refusedAddress()};
    auto context = std::make_unique<QObject>();
    LiveStream<NetSpeed> stream(context.get(), controller.open());
    bool toldDown = false;
    stream.setOnUpChanged([&](bool up) { toldDown = !up; });
    stream.start([](std::optional<NetSpeed>) {});
    // attempt() reaching 1 shows that the first failure was handled and that the 1 s reopen is
    // pending.
    ASSERT_TRUE(spinUntil([&] { return stream.attempt() == 1; }));
    context.reset();  // takes the pending single-shot timer with it
    // The wait is longer than the 1 s back-off, so a timer that survived its context would have
    // raised the count of openings to 2.
    testsupport::spin(1300ms);
    EXPECT_EQ(controller.opened, 1);
    EXPECT_FALSE(toldDown);
}

TEST(LiveStream, MayBeDestroyedInsideItsOwnCallbacks) {
    DroppingServer server;
    server.greeting = QStringLiteral("{\"up\":1}");
    Controller controller{server.address()};
    ManualSchedule timer;
    QObject context;
    auto stream =
        std::make_unique<LiveStream<NetSpeed>>(&context, controller.open(), timer.schedule());
    int samples = 0;
    stream->start([&](std::optional<NetSpeed>) {
        ++samples;
        // This destroys the stream while its own code is still on the call stack, so after calling
        // the listener the stream must not touch its members.
        stream.reset();
    });
    ASSERT_TRUE(spinUntil([&] { return stream == nullptr; }));
    // The server's end of the connection still exists. Neither a late message nor the close may
    // reach the listener or schedule a reopen.
    server.sockets[0]->sendTextMessage(QStringLiteral("{\"up\":2}"));
    server.sockets[0]->close();
    testsupport::spin(200ms);
    EXPECT_EQ(samples, 1);
    EXPECT_TRUE(timer.pending.empty());

    // Destroyed by the listener of its going down: no reopen is scheduled either.
    server.dropAfterGreeting = true;
    // The greeting is still set, so this stream first goes up and is then dropped. Without the
    // message it would never count as up and the listener would not hear of a fall.
    auto second =
        std::make_unique<LiveStream<NetSpeed>>(&context, controller.open(), timer.schedule());
    second->setOnUpChanged([&](bool up) {
        if (!up) {
            second.reset();
        }
    });
    second->start([](std::optional<NetSpeed>) {});
    ASSERT_TRUE(spinUntil([&] { return second == nullptr; }));
    testsupport::spin(100ms);
    EXPECT_TRUE(timer.pending.empty());
}

// Real sockets and a real timer: the server drops the client, and the stream comes back and
// delivers again. An undecodable message in between does not end it.
TEST(LiveStream, ComesBackAfterTheServerDropsIt) {
    DroppingServer server;
    server.greeting = QStringLiteral("{\"up\":3,\"down\":4}");
    Controller controller{server.address()};
    QObject context;
    // A quick timer: the delays themselves are tested above.
    LiveStream<NetSpeed> stream(&context, controller.open(),
                                [&context](std::chrono::milliseconds, std::function<void()> run) {
                                    // With the context as receiver, a shot still pending when the
                                    // context is destroyed is discarded.
                                    QTimer::singleShot(10ms, &context, std::move(run));
                                });
    int samples = 0;
    int ups = 0;
    // Only changes to up are counted, so the final value of 2 means the first connection and the
    // one after the drop.
    stream.setOnUpChanged([&](bool up) { ups += up ? 1 : 0; });
    stream.start([&](std::optional<NetSpeed> sample) {
        // An empty optional never equals a value, so this also fails if the undecodable message is
        // handed on as an empty sample.
        EXPECT_EQ(sample, (NetSpeed{3, 4}));
        ++samples;
    });
    ASSERT_TRUE(spinUntil([&] { return samples == 1; }));
    // Both messages go over the first connection. The second sample arriving while the server
    // still counts one connection shows that the bad message caused no reopen.
    server.sockets[0]->sendTextMessage(QStringLiteral("not json"));
    server.sockets[0]->sendTextMessage(server.greeting);
    ASSERT_TRUE(spinUntil([&] { return samples == 2; }));
    EXPECT_EQ(server.connections, 1);

    // The third sample is the greeting of the second connection, so it can only arrive after a
    // reopen.
    server.sockets[0]->close();
    ASSERT_TRUE(spinUntil([&] { return samples == 3; }));
    EXPECT_EQ(server.connections, 2);
    EXPECT_TRUE(stream.isUp());
    EXPECT_EQ(stream.attempt(), 0);
    EXPECT_EQ(ups, 2);
}

}  // namespace
