// The UDP sessions of one association, against a scripted outbound: a session per destination,
// bounded queues while an outbound opens, refused destinations that are not dialled again for
// every datagram, eviction, idle expiry, closing by id, and outbound failures at each step.
#include "tunnel/udp_relay.h"

#include "engine/running_config.h"
#include "stats/connection_tracker.h"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>
#include <deque>

using namespace clash;
using namespace std::chrono_literals;

namespace {

// Makes a wait return its error as a value. Cancelling the timer is the normal way to wake a
// receive here, and without this it would throw.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// What the scripted outbound does, and what it saw.
struct Script {
    // The scripted failures and counters are plain fields: the outbound, its connections and the
    // tests all run on the one thread that drives the io_context. The outbound holds this object
    // by reference, so tests assign to it and never replace it.
    std::chrono::milliseconds openDelay{0};
    bool refuse = false;
    bool echo = true;
    // Counts dials, including those that are then refused.
    int opened = 0;
    // Counts each connection once, whether it is closed by a call or just destroyed.
    int closed = 0;
    std::vector<std::string> sent;  // "destination payload"
};

// A connection without a network. What is sent can be queued as its own echo, and a timer that
// never expires serves as the signal that something changed for the receiver.
class FakeConn final : public PacketConn {
public:
    FakeConn(Script& script, const asio::any_io_executor& ex) : script_(script), wake_(ex) {}
    ~FakeConn() override {
        if (!closed_)
            ++script_.closed;  // a session must close what it opened
    }

    asio::awaitable<void> sendTo(asio::const_buffer payload, const Destination& to,
                                 error_code& ec) override {
        ec = closed_ ? error_code(asio::error::bad_descriptor) : error_code();
        if (ec)
            co_return;
        std::string p(static_cast<const char*>(payload.data()), payload.size());
        script_.sent.push_back(to.toString() + " " + p);
        // The echo is queued before the send completes. `p` is moved only here, after the line
        // above has recorded it.
        if (script_.echo)
            push({}, std::move(p), to);
        co_return;
    }

    asio::awaitable<std::size_t> receiveFrom(asio::mutable_buffer payload, Destination& from,
                                             error_code& ec) override {
        // Being woken says only that something changed, so the state is checked again from the
        // top. Nothing can slip in between the checks and the wait, because the coroutine does not
        // give up the thread there.
        for (;;) {
            // Checked before the inbox, so datagrams still queued at close are not delivered.
            if (closed_) {
                ec = asio::error::operation_aborted;
                co_return 0;
            }
            if (!inbox_.empty()) {
                auto [err, data, sender] = std::move(inbox_.front());
                inbox_.pop_front();
                ec = err;
                from = sender;
                // A datagram larger than the buffer is cut and the rest is lost, as with a real
                // UDP socket.
                const std::size_t n = std::min(payload.size(), data.size());
                std::memcpy(payload.data(), data.data(), n);
                co_return n;
            }
            // Set so far ahead that only cancel() can end the wait.
            wake_.expires_at(asio::steady_timer::time_point::max());
            co_await wake_.async_wait(kTuple);
        }
    }

    void close() override {
        // A second close, or the destructor after a close, must not count again.
        if (!closed_)
            ++script_.closed;
        closed_ = true;
        wake_.cancel();
    }

    // The next receive ends with `ec` (or delivers `data` from `sender`).
    void push(error_code ec, std::string data = {}, Destination sender = {}) {
        // Queued first and signalled second. With no receive waiting the cancel does nothing, and
        // the next receive finds the item in the inbox.
        inbox_.push_back({ec, std::move(data), std::move(sender)});
        wake_.cancel();
    }

private:
    struct Item {
        error_code ec;
        std::string data;
        Destination from;
    };
    Script& script_;
    asio::steady_timer wake_;
    std::deque<Item> inbox_;
    bool closed_ = false;
};

// Hands out FakeConn objects as the script says, and keeps plain pointers to them so that a test
// can push errors into a live session.
class FakeOutbound final : public Outbound {
public:
    explicit FakeOutbound(Script& script) : Outbound("FAKE"), script_(script) {}
    std::string_view typeName() const override { return "Fake"; }
    bool supportsUdp() const override { return !script_.refuse; }
    asio::awaitable<std::unique_ptr<ProxyStream>> dialTcp(const Metadata&,
                                                          std::vector<std::string>&,
                                                          error_code& ec) override {
        ec = asio::error::operation_not_supported;
        co_return nullptr;
    }
    asio::awaitable<std::unique_ptr<PacketConn>> listenUdp(const Metadata&,
                                                           std::vector<std::string>& chains,
                                                           error_code& ec) override {
        // Counted before the delay and the refusal, so a test sees a dial as soon as it starts.
        ++script_.opened;
        auto ex = co_await asio::this_coro::executor;
        // Leaves the dial suspended for a while. That is the window in which datagrams queue up
        // and sessions can be evicted or closed.
        if (script_.openDelay.count() > 0) {
            asio::steady_timer t(ex, script_.openDelay);
            co_await t.async_wait(kTuple);
        }
        if (script_.refuse) {
            ec = asio::error::operation_not_supported;
            co_return nullptr;
        }
        // The name added here is the one the listed connection shows in its chain.
        chains.push_back(name());
        auto conn = std::make_unique<FakeConn>(script_, ex);
        // Noted before ownership passes to the caller. The pointer dangles once the session is
        // gone.
        conns.push_back(conn.get());
        co_return conn;
    }
    std::vector<FakeConn*> conns;  // valid while their sessions live

private:
    Script& script_;
};

class UdpRelayTest : public ::testing::Test {
protected:
    // Builds a tunnel whose only outbound is the fake one. The configuration owns it, while
    // `direct` and outbound_ are plain pointers that stay valid as long as config_ does.
    UdpRelayTest() {
        auto cfg = std::make_shared<RunningConfig>();
        auto fake = std::make_unique<FakeOutbound>(script_);
        outbound_ = fake.get();
        cfg->direct = fake.get();
        cfg->owned.push_back(std::move(fake));
        config_ = cfg;
        TunnelHooks hooks;
        hooks.config = [this] { return config_; };
        // Direct mode sends every session to cfg->direct, so no rules or proxy groups are needed.
        hooks.mode = [] { return Mode::Direct; };
        hooks.tracker = &tracker_;
        hooks.log = [this](LogLevel, std::string line) { logs_.push_back(std::move(line)); };
        tunnel_ = std::make_unique<Tunnel>(std::move(hooks));
    }

    void makeRelay(UdpRelayLimits limits) {
        // Replaces any earlier relay. Tests that call this in a loop close the old one first and
        // let its coroutines finish.
        relay_ = std::make_shared<UdpRelay>(
            *tunnel_, io_.get_executor(), limits,
            [this](const Destination& from, std::span<const std::uint8_t> p) {
                // Recorded as "host:port payload", the same shape Script::sent uses, so both
                // directions are compared as plain strings.
                replies_.push_back(from.toString() + " " + std::string(p.begin(), p.end()));
            });
    }

    // The client's address never changes, so only the destination decides which session a datagram
    // belongs to.
    void send(const std::string& host, std::uint16_t port, const std::string& payload) {
        Metadata md;
        md.network = Network::Udp;
        md.type = InboundType::Socks5;
        md.sourceIp = asio::ip::make_address("127.0.0.1");
        md.sourcePort = 40000;
        md.destination.host = host;
        md.destination.port = port;
        relay_->send(md, {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
    }

    // Runs handlers until `done` holds or `limit` passes.
    template <class Done>
    bool runUntil(Done done, std::chrono::milliseconds limit = 2s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // The condition is tested before the deadline, so one that already holds succeeds without
        // running a handler.
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            // Needed each round, because a context that ran out of work stays stopped and would
            // run nothing more.
            io_.restart();
            // At most one handler, and at most 10 ms of waiting, before the condition and the
            // deadline are looked at again.
            io_.run_one_for(10ms);
        }
        return true;
    }
    void runFor(std::chrono::milliseconds span) {
        // The condition never holds, so the whole span is used and the false result means nothing.
        runUntil([] { return false; }, span);
    }

    Script script_;
    ConnectionTracker tracker_;
    // Declared before tunnel_, as are script_ and tracker_. Members are destroyed in reverse
    // order, so the tunnel goes before what its hooks use.
    std::shared_ptr<const RunningConfig> config_;
    FakeOutbound* outbound_ = nullptr;
    std::unique_ptr<Tunnel> tunnel_;
    std::vector<std::string> logs_;
    std::vector<std::string> replies_;
    // Last, so that coroutine frames still pending go before what they point at.
    asio::io_context io_;
    std::shared_ptr<UdpRelay> relay_;
};

TEST_F(UdpRelayTest, EachDestinationIsOneListedSessionWithItsBytes) {
    makeRelay({});
    send("a.test", 53, "one");
    send("a.test", 53, "two!");
    send("b.test", 53, "three");
    ASSERT_TRUE(runUntil([&] { return replies_.size() == 3; }));
    // Three datagrams but two destinations, so the second one to a.test used the session that was
    // already there.
    EXPECT_EQ(script_.opened, 2);
    EXPECT_EQ(relay_->sessionCount(), 2u);
    // Replies from the outbound's own sender name keep the name the client used.
    EXPECT_EQ(replies_,
              (std::vector<std::string>{"a.test:53 one", "a.test:53 two!", "b.test:53 three"}));
    const auto snap = tracker_.snapshot();
    ASSERT_EQ(snap.connections.size(), 2u);
    // The order of the snapshot is not relied on, so the host is looked up in each entry.
    for (const auto& c : snap.connections) {
        EXPECT_EQ(c.metadata.network, Network::Udp);
        EXPECT_EQ(c.chains, std::vector<std::string>{"FAKE"});
        if (c.metadata.destination.host == "a.test") {
            // "one" and "two!" are 3 + 4 = 7 bytes, and the echo makes the download the same. The
            // relay header is not counted.
            EXPECT_EQ(c.upload, 7u);
            EXPECT_EQ(c.download, 7u);
        }
    }
}

TEST_F(UdpRelayTest, WhileTheOutboundOpensDatagramsWaitInABoundedQueue) {
    // In the first row 100 datagrams meet a cap of 64 while their bytes stay far below the limit.
    // In the second, three of 300 bytes make 900 and a fourth would pass 1000. The third fills the
    // queue to its cap, and nothing may be dropped.
    const struct {
        std::size_t maxPackets, maxBytes, count, size, expectSent;
    } rows[] = {
        {64, 512 * 1024, 100, 10, 64},  // the packet cap
        {64, 1000, 10, 300, 3},         // the byte cap
        {4, 1 << 20, 4, 1, 4},          // exactly full
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.maxPackets) + "/" + std::to_string(r.maxBytes));
        script_ = Script{};
        // No handler runs while the datagrams are sent below, so all of them meet a session that
        // is still opening.
        script_.openDelay = 50ms;
        script_.echo = false;
        makeRelay({.maxSessions = 4,
                   .maxQueuedPackets = r.maxPackets,
                   .maxQueuedBytes = r.maxBytes,
                   .idleTimeout = 60s});
        for (std::size_t i = 0; i < r.count; ++i)
            send("q.test", 1, std::string(r.size - 1, 'x') + char('a' + i % 26));
        ASSERT_TRUE(runUntil([&] { return script_.sent.size() >= r.expectSent; }));
        // Waits a little longer, so that a datagram beyond the cap would still be seen.
        runFor(50ms);
        // The last byte of each datagram gives its position, starting at 'a'. The check below thus
        // also shows which ones are lost when the queue is full: the newest, not the oldest.
        EXPECT_EQ(script_.sent.size(), r.expectSent);
        // In the order sent.
        for (std::size_t i = 0; i < script_.sent.size(); ++i)
            EXPECT_EQ(script_.sent[i].back(), char('a' + i % 26));
        relay_->close();
        // Lets the closed session's coroutines finish before the next row resets the script they
        // write to.
        runFor(20ms);
    }
}

TEST_F(UdpRelayTest, ARefusedDestinationIsDialledOnceUntilItGoesIdle) {
    script_.refuse = true;
    makeRelay(
        {.maxSessions = 4, .maxQueuedPackets = 8, .maxQueuedBytes = 4096, .idleTimeout = 150ms});
    // Five datagrams over about 100 ms, inside the 150 ms idle time, so the refusal is still
    // remembered when the last one arrives.
    for (int i = 0; i < 5; ++i) {
        send("r.test", 9, "x");
        runFor(20ms);
    }
    EXPECT_EQ(script_.opened, 1);
    // A session that got no connection is never listed.
    EXPECT_EQ(tracker_.size(), 0u);
    // One log line for five datagrams: the refusal is reported when it happens and not again for
    // each packet.
    ASSERT_EQ(logs_.size(), 1u);
    EXPECT_NE(logs_.front().find("FAKE does not support UDP"), std::string::npos) << logs_.front();
    // The refused session is what remembers the refusal. Once it has expired, the next datagram
    // dials again.
    ASSERT_TRUE(runUntil([&] { return relay_->sessionCount() == 0; }));
    send("r.test", 9, "x");
    ASSERT_TRUE(runUntil([&] { return script_.opened == 2; }));
}

TEST_F(UdpRelayTest, EvictingASessionThatIsStillOpeningClosesItsConnectionOnArrival) {
    script_.openDelay = 50ms;
    makeRelay(
        {.maxSessions = 1, .maxQueuedPackets = 8, .maxQueuedBytes = 4096, .idleTimeout = 60s});
    send("first.test", 1, "1");
    // With room for one session this evicts first.test at once, before its dial has returned.
    send("second.test", 1, "2");
    EXPECT_EQ(relay_->sessionCount(), 1u);
    ASSERT_TRUE(runUntil([&] { return replies_.size() == 1; }));
    EXPECT_EQ(replies_.front(), "second.test:1 2");
    // Gives the evicted session's dial time to complete, so that its connection has arrived and
    // been dealt with before the counts are read.
    runFor(50ms);
    EXPECT_EQ(script_.opened, 2);
    EXPECT_EQ(script_.closed, 1);  // the first one, closed (and not listed) when it arrived
    const auto snap = tracker_.snapshot();
    ASSERT_EQ(snap.connections.size(), 1u);
    EXPECT_EQ(snap.connections.front().metadata.destination.host, "second.test");
}

TEST_F(UdpRelayTest, OutboundFailuresAtEachStep) {
    // The first two errors end the session. A refused error on a UDP socket reports on an earlier
    // datagram, so the session has to survive it.
    const struct {
        const char* name;
        error_code ec;
        bool sessionEnds;
    } rows[] = {
        {"reset", asio::error::connection_reset, true},
        {"eof", asio::error::eof, true},
        {"icmp refused", asio::error::connection_refused, false},  // a stale ICMP error: keep going
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Resets the counters in place, since the outbound keeps a reference to this object.
        script_ = Script{};
        makeRelay({});
        send("f.test", 7, "ping");
        ASSERT_TRUE(runUntil([&] { return replies_.size() == 1; }));
        ASSERT_EQ(outbound_->conns.size(), 1u);
        // Ends the receive the session is waiting in, so the error arrives as it would from a real
        // socket.
        outbound_->conns.front()->push(r.ec);
        runFor(30ms);
        EXPECT_EQ(relay_->sessionCount(), r.sessionEnds ? 0u : 1u);
        EXPECT_EQ(tracker_.size(), r.sessionEnds ? 0u : 1u);
        EXPECT_EQ(script_.closed, r.sessionEnds ? 1 : 0);
        // Either way the destination works again; a new session only when the old one ended.
        send("f.test", 7, "again");
        ASSERT_TRUE(runUntil([&] { return replies_.size() == 2; }));
        // After a fatal error the second datagram needed a new dial; otherwise the first
        // connection carried both.
        EXPECT_EQ(script_.opened, r.sessionEnds ? 2 : 1);
        relay_->close();
        runFor(20ms);
        EXPECT_EQ(tracker_.size(), 0u);
        // These pointers dangle once the relay is closed, and the next row expects to find exactly
        // one. The replies are cleared for the same reason: each row counts from zero.
        outbound_->conns.clear();
        replies_.clear();
    }
}

TEST_F(UdpRelayTest, ClosingByIdEndsThatSessionOnly) {
    makeRelay({});
    send("x.test", 1, "x");
    send("y.test", 1, "y");
    ASSERT_TRUE(runUntil([&] { return replies_.size() == 2; }));
    const auto snap = tracker_.snapshot();
    ASSERT_EQ(snap.connections.size(), 2u);
    // Refers into `snap`, a copy of the list, so the id can still be read after the connection has
    // gone.
    const auto& victim = snap.connections.front();
    EXPECT_TRUE(tracker_.close(victim.id));
    // The close reaches the session through the io_context, so the listing shrinks only after
    // handlers have run.
    ASSERT_TRUE(runUntil([&] { return tracker_.size() == 1; }));
    EXPECT_EQ(relay_->sessionCount(), 1u);
    EXPECT_EQ(script_.closed, 1);
    EXPECT_NE(tracker_.snapshot().connections.front().id, victim.id);
}

TEST_F(UdpRelayTest, IdleSessionsEndAndActiveOnesStay) {
    makeRelay(
        {.maxSessions = 4, .maxQueuedPackets = 8, .maxQueuedBytes = 4096, .idleTimeout = 150ms});
    send("idle.test", 1, "i");
    send("busy.test", 1, "b");
    ASSERT_TRUE(runUntil([&] { return replies_.size() == 2; }));
    // Ten rounds of 30 ms make 300 ms, twice the idle time, while busy.test is never quiet for
    // more than a fraction of it.
    for (int i = 0; i < 10; ++i) {
        runFor(30ms);
        send("busy.test", 1, "b");
    }
    ASSERT_TRUE(runUntil([&] { return tracker_.size() == 1; }));
    EXPECT_EQ(tracker_.snapshot().connections.front().metadata.destination.host, "busy.test");
    // With no more datagrams the busy session expires as well, so activity only postpones the end.
    ASSERT_TRUE(runUntil([&] { return tracker_.size() == 0; }, 2s));
}

TEST_F(UdpRelayTest, CloseEndsEverySessionAndIgnoresLaterDatagrams) {
    script_.openDelay = 30ms;
    makeRelay({});
    send("open.test", 1, "o");
    ASSERT_TRUE(runUntil([&] { return replies_.size() == 1; }));
    send("opening.test", 1, "p");  // still opening when the association ends
    relay_->close();
    // Holds right after the call, before any handler has run.
    EXPECT_EQ(relay_->sessionCount(), 0u);
    send("late.test", 1, "l");
    // Longer than the 30 ms dial, so the connection that was still opening arrives and must be
    // closed on arrival.
    runFor(100ms);
    // Three destinations were used but only two dialled: the datagram sent after the close started
    // nothing.
    EXPECT_EQ(script_.opened, 2);
    EXPECT_EQ(script_.closed, 2);
    EXPECT_EQ(tracker_.size(), 0u);
    EXPECT_EQ(replies_.size(), 1u);
}

TEST_F(UdpRelayTest, TheEngineGoingAwayWithSessionsInFlightFreesEverything) {
    script_.openDelay = 30ms;
    makeRelay({});
    send("a.test", 1, "a");
    ASSERT_TRUE(runUntil([&] { return replies_.size() == 1; }));
    // No handler runs after this send, so the second session is still without a connection when
    // the test ends, while the first waits in a receive.
    send("b.test", 1, "b");
    // Gives up the fixture's own reference without calling close(), so the cleanup cannot count on
    // an orderly end.
    relay_.reset();
    // The fixture destroys the io_context with a receive pending and a dial half done: the
    // sanitizer build checks nothing leaks or is used after it is freed.
}

}  // namespace
