// SOCKS5 UDP ASSOCIATE on the mixed port of a whole engine: a UDP echo on 127.0.0.1 reached
// through DIRECT, danted, ss-server (each AEAD cipher) and trojan, and through url-test,
// fallback and load-balance groups; the sessions as "udp" connections that end when idle,
// when closed by id and with their control connection; and what must not be relayed
// (strangers, garbage, REJECT, proxies without UDP); and the program behind an association,
// listed and matched by process rules.
#include "engine/engine.h"
#include "engine/running_config.h"
#include "inbound/tun_inbound.h"
#include "servers.h"
#include "socks_udp_client.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <future>
#include <thread>

using namespace testpeers;
using namespace udptest;
using namespace std::chrono_literals;

namespace {

// Each test gets a new fixture object, hence its own home directory, port and engine, while the
// Origin behind origin_ serves the whole suite. A test calls start() first, then load() to install
// a profile, and only then connects a SocksUdpClient to port_, because load() and the listing
// helpers dereference engine_, which is null until start() has run. Traffic goes client, engine,
// optional proxy, origin and back; udpConnections() then shows what the engine recorded about it.
class UdpThroughCore : public ::testing::Test {
protected:
    static void SetUpTestSuite() { origin_ = new Origin(4096); }
    static void TearDownTestSuite() {
        delete origin_;
        origin_ = nullptr;
    }

    // A fatal failure here makes gtest skip the test body, so an origin that did not come up is
    // reported as such and not as a missing echo.
    void SetUp() override { ASSERT_TRUE(origin_->ok()); }

    // The default idle time of 60 s is far longer than the waits in these tests, so a session that
    // disappears under it was ended by something else. Tests about expiry, the session limit or
    // LAN access pass their own values.
    void start(std::chrono::milliseconds idle = 60s, std::size_t maxSessions = 32,
               bool allowLan = false) {
        // Chosen before the configuration is written because the same number goes into config.yaml
        // and to every client the test opens.
        port_ = freePort();
        std::filesystem::create_directories(home_ / "profiles");
        writeFile(home_ / "config.yaml", "mixed-port: " + std::to_string(port_) +
                                             "\nmode: Rule\nlog-level: debug\n" +
                                             (allowLan ? "allow-lan: true\n" : ""));
        clash::EngineOptions options;
        // The two session limits are handed over in the options, not in the YAML, so they must be
        // set before the options are moved into makeEngine().
        options.inbound.udpIdleTimeout = idle;
        options.inbound.udpMaxSessions = maxSessions;
        engine_ = clash::makeEngine(std::move(options));
        engine_->setHomeDir(home_.path());
        const auto err = engine_->startService();
        ASSERT_FALSE(err) << *err;
    }

    // Writes a profile whose single MATCH rule sends everything to `target`. Returns nothing on
    // success and the error text otherwise, which is why callers assert false. `proxies` holds
    // only indented list entries, while `groups` must bring its own "proxy-groups:" key; both need
    // a trailing newline when not empty. For example, load("", "", "DIRECT") writes an empty
    // "proxies:" key followed by the rule "MATCH,DIRECT".
    std::optional<std::string> load(const std::string& proxies, const std::string& groups,
                                    const std::string& target) {
        // The counter gives each load within a test a new file, p0.yaml, then p1.yaml, so a later
        // profile does not overwrite an earlier one.
        const auto file = home_ / ("profiles/p" + std::to_string(counter_++) + ".yaml");
        writeFile(file, "proxies:\n" + proxies + groups + "rules:\n  - MATCH," + target + "\n");
        return engine_->loadProfile(file);
    }

    clash::Destination echoServer() const { return loopback(origin_->udpPort()); }

    // Returns copies taken at one moment. TCP connections are filtered out, so the counts in the
    // tests are not disturbed by other traffic of the engine.
    std::vector<clash::ConnectionInfo> udpConnections() const {
        std::vector<clash::ConnectionInfo> out;
        for (auto& c : engine_->connections().connections)
            if (c.metadata.network == clash::Network::Udp)
                out.push_back(c);
        return out;
    }

    // Polls until the engine lists `count` UDP connections; false after `limit`.
    bool waitForUdpConnections(std::size_t count, std::chrono::milliseconds limit = 5s) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            // The match is exact, not "at least": waiting for 0 means every UDP session has gone,
            // and a count that overshoots keeps the loop polling.
            if (udpConnections().size() == count)
                return true;
            std::this_thread::sleep_for(20ms);
        }
        // One last look after the deadline, so a count reached during the final 20 ms sleep is
        // still accepted.
        return udpConnections().size() == count;
    }

    // Every size echoes intact from the echo server's address.
    void expectEchoes(SocksUdpClient& client, std::initializer_list<std::size_t> sizes) {
        unsigned seed = 1;
        for (const std::size_t size : sizes) {
            SCOPED_TRACE("payload of " + std::to_string(size) + " bytes");
            // The seed rises with each payload, so neighbouring payloads differ in seed as well as
            // in size.
            const std::string payload = pattern(size, seed++);
            const auto reply = client.echo(echoServer(), payload);
            // Must be fatal, since the lines below dereference the reply.
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->payload.size(), payload.size());
            // Compared inside EXPECT_TRUE so that a mismatch does not print tens of thousands of
            // bytes; the size check above already tells a truncated payload from an altered one.
            EXPECT_TRUE(reply->payload == payload);
            EXPECT_EQ(reply->from.toString(), echoServer().toString());
        }
    }

    // Collects log lines for `span` (at debug level and above).
    std::vector<std::string> logsDuring(std::chrono::milliseconds span,
                                        const std::function<void()>& action) {
        // Subscribing before the action runs keeps its first log lines from being missed.
        auto sub = engine_->subscribeLogs(clash::LogLevel::Debug);
        // The reader runs on the engine's executor, which leaves the test thread free to block in
        // action() and in the sleep while lines are collected.
        auto lines = boost::asio::co_spawn(
            engine_->executor(),
            [sub]() -> boost::asio::awaitable<std::vector<std::string>> {
                std::vector<std::string> out;
                // The loop ends when next() yields nothing, which is what close() below brings
                // about.
                while (auto e = co_await sub->next())
                    out.push_back(e->payload);
                co_return out;
            },
            boost::asio::use_future);
        action();
        // The span starts once action() has returned, so it is extra time for late lines. An
        // action that waits 500 ms followed by a span of 800 ms takes about 1.3 s in all.
        std::this_thread::sleep_for(span);
        // Has to come before lines.get(): without it the coroutine would go on waiting for the
        // next line and get() would block.
        sub->close();
        return lines.get();
    }

    // Created and deleted by the suite hooks, so it is null outside them; the tests only borrow
    // it.
    static Origin* origin_;
    TempDir home_;
    std::uint16_t port_ = 0;
    // Declared after home_ and therefore destroyed before it: the fixture lets go of the engine
    // while the home directory object still exists.
    std::shared_ptr<clash::EngineApi> engine_;
    int counter_ = 0;
};

Origin* UdpThroughCore::origin_ = nullptr;

// Looks for a substring, so a test can name just the part of a log line it cares about.
bool contains(const std::vector<std::string>& lines, const std::string& part) {
    for (const auto& l : lines)
        if (l.find(part) != std::string::npos)
            return true;
    return false;
}

// Puts one entry on each line, for use in failure messages.
std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines)
        s += l + "\n";
    return s;
}

}  // namespace

TEST_F(UdpThroughCore, DirectEchoesEverySizeAndListsOneUdpSession) {
    start();
    ASSERT_FALSE(load("", "", "DIRECT"));
    SocksUdpClient client(port_);
    ASSERT_TRUE(client.ok()) << int(client.replyCode());
    EXPECT_EQ(client.relay().address().to_string(), "127.0.0.1");
    // Datagrams go to a relay port of their own, announced in the SOCKS reply, and not to the
    // mixed port that took the control connection.
    EXPECT_NE(client.relay().port(), port_);
    // The largest size leaves room for the 10-byte SOCKS header: 60000 + 10 is still below the
    // 65507 bytes an IPv4 UDP datagram can carry.
    expectEchoes(client, {1, 100, 1400, 8 * 1024, 16 * 1024, 60000});

    const auto conns = udpConnections();
    // Fatal because front() on an empty list is undefined. One entry for six datagrams shows that
    // a session is reused for the same destination.
    ASSERT_EQ(conns.size(), 1u);
    const auto& c = conns.front();
    EXPECT_EQ(c.metadata.type, clash::InboundType::Socks5);
    EXPECT_EQ(c.metadata.destination.toString(), echoServer().toString());
    EXPECT_EQ(c.metadata.sourcePort, client.localPort());
    EXPECT_EQ(c.chains, std::vector<std::string>{"DIRECT"});
    EXPECT_EQ(c.rule, "Match");
    // Adds up to 86077 bytes of payload. The SOCKS headers are not counted: six of them at 10
    // bytes would make the total 60 higher.
    const std::uint64_t sent = 1 + 100 + 1400 + 8 * 1024 + 16 * 1024 + 60000;
    EXPECT_EQ(c.upload, sent);
    EXPECT_EQ(c.download, sent);
}

TEST_F(UdpThroughCore, TheProgramBehindAnAssociationIsListedAndMatchedByRules) {
    start();
    const auto self = std::filesystem::canonical("/proc/self/exe");
    auto loadRule = [&](const std::string& rule) {
        const auto file = home_ / ("profiles/p" + std::to_string(counter_++) + ".yaml");
        writeFile(file, "proxies: []\nrules:\n  - " + rule + "\n  - MATCH,DIRECT\n");
        return engine_->loadProfile(file);
    };
    ASSERT_FALSE(loadRule("DOMAIN,unused.test,REJECT"));
    SocksUdpClient client(port_);
    ASSERT_TRUE(client.ok());
    expectEchoes(client, {100});
    ASSERT_EQ(udpConnections().size(), 1u);
    EXPECT_FALSE(udpConnections().front().metadata.process) << "no rule and no reader asked";
    const auto listed = boost::asio::co_spawn(engine_->executor(), engine_->listConnections(),
                                              boost::asio::use_future)
                            .get();
    ASSERT_EQ(listed.connections.size(), 1u);
    ASSERT_TRUE(listed.connections.front().metadata.process);
    EXPECT_EQ(listed.connections.front().metadata.process->path, self.string());
    EXPECT_EQ(listed.connections.front().metadata.process->name, self.filename().string());

    // A rule naming this program refuses its datagrams; one naming another carries them.
    ASSERT_FALSE(loadRule("PROCESS-NAME," + self.filename().string() + ",REJECT"));
    SocksUdpClient refused(port_);
    ASSERT_TRUE(refused.ok());
    EXPECT_FALSE(refused.echo(echoServer(), "refused", 500ms));
    ASSERT_FALSE(loadRule("PROCESS-PATH," + self.string() + "-elsewhere,REJECT"));
    SocksUdpClient carried(port_);
    ASSERT_TRUE(carried.ok());
    EXPECT_TRUE(carried.echo(echoServer(), "carried"));
}

TEST_F(UdpThroughCore, ADomainDestinationIsResolvedAndAnsweredUnderItsName) {
    start();
    ASSERT_FALSE(load("", "", "DIRECT"));
    SocksUdpClient client(port_);
    ASSERT_TRUE(client.ok());
    // Only the host name and port are set and the address stays empty, so the name itself travels
    // in the datagram and the engine has to resolve it.
    const clash::Destination byName{"localhost", {}, origin_->udpPort()};
    std::optional<Reply> reply;
    // The reply leaves the lambda by reference because logsDuring() returns the log lines, which
    // are printed only if no echo came.
    const auto lines = logsDuring(100ms, [&] { reply = client.echo(byName, "by name"); });
    ASSERT_TRUE(reply) << joined(lines);
    // The answer must carry the name the client used, not the address it resolved to; otherwise
    // the client could not match the reply to its request.
    EXPECT_EQ(reply->from.toString(), byName.toString());
    ASSERT_EQ(udpConnections().size(), 1u);
    EXPECT_EQ(udpConnections().front().metadata.destination.host, "localhost");
}

TEST_F(UdpThroughCore, EachDestinationIsItsOwnSession) {
    start();
    ASSERT_FALSE(load("", "", "DIRECT"));
    SocksUdpClient client(port_);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.echo(echoServer(), "one"));
    ASSERT_TRUE(client.echo(clash::Destination{"localhost", {}, origin_->udpPort()}, "two"));
    ASSERT_TRUE(client.echo(echoServer(), "three"));
    // Both names lead to the same echo server, yet sessions are told apart by the destination as
    // the client wrote it. The third datagram reuses the session of the first, hence 2 and not 3.
    EXPECT_EQ(udpConnections().size(), 2u);
}

TEST_F(UdpThroughCore, TheLeastRecentlyUsedSessionMakesRoomForANewDestination) {
    // A limit of two sessions, so that the third destination already forces an eviction; the 60 s
    // idle time rules out expiry as the cause.
    start(60s, 2);
    ASSERT_FALSE(load("", "", "DIRECT"));
    SocksUdpClient client(port_);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.echo(echoServer(), "oldest"));
    ASSERT_TRUE(client.echo(clash::Destination{"localhost", {}, origin_->udpPort()}, "newer"));
    ASSERT_EQ(udpConnections().size(), 2u);
    // A third destination (nobody answers there) pushes the oldest session out.
    client.send(loopback(freePort()), "third");
    // The count is 2 both before and after the eviction, so this can succeed at once. The pause
    // that follows gives the engine time to handle the third datagram.
    ASSERT_TRUE(waitForUdpConnections(2));
    std::this_thread::sleep_for(200ms);
    std::vector<std::string> listed;
    for (const auto& c : udpConnections())
        listed.push_back(c.metadata.destination.toString());
    // Counting does not need the order; sorting keeps the failure message stable. The size check
    // after it protects listed[0] and listed[1].
    std::sort(listed.begin(), listed.end());
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), echoServer().toString()), 0)
        << listed[0] << " " << listed[1];
    // The localhost session was used after the evicted one, so it has to survive.
    EXPECT_EQ(
        std::count(listed.begin(), listed.end(), "localhost:" + std::to_string(origin_->udpPort())),
        1);
    // The evicted destination comes back as a new session when used again.
    EXPECT_TRUE(client.echo(echoServer(), "back again"));
    // Reopening the echo server's session makes a third destination again, and the total still
    // stays at the limit.
    EXPECT_EQ(udpConnections().size(), 2u);
}

TEST_F(UdpThroughCore, WithLanAccessTheRelayListensOnEveryAddressAndAnswersTheOneReached) {
    start(60s, 32, true);
    ASSERT_FALSE(load("", "", "DIRECT"));
    SocksUdpClient client(port_);
    ASSERT_TRUE(client.ok());
    // The control connection reached 127.0.0.1: that is the address to send datagrams to.
    EXPECT_EQ(client.relay().address().to_string(), "127.0.0.1");
    expectEchoes(client, {1, 1400});
    ASSERT_EQ(udpConnections().size(), 1u);
    EXPECT_EQ(udpConnections().front().metadata.sourceIp.to_string(), "127.0.0.1");
}

TEST_F(UdpThroughCore, IdleSessionsExpireAndLeaveTheList) {
    // Long enough for the session to be seen right after its echo, and short enough to expire well
    // within the 5 s wait below.
    start(700ms);
    ASSERT_FALSE(load("", "", "DIRECT"));
    SocksUdpClient client(port_);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.echo(echoServer(), "before"));
    const auto first = udpConnections();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(waitForUdpConnections(0, 5s));
    // The association outlives its sessions: the next datagram opens a new one.
    ASSERT_TRUE(client.echo(echoServer(), "after"));
    const auto second = udpConnections();
    ASSERT_EQ(second.size(), 1u);
    // A different id proves that a new session was opened, not that the old entry reappeared.
    EXPECT_NE(second.front().id, first.front().id);
}

TEST_F(UdpThroughCore, ClosingTheControlConnectionEndsTheAssociation) {
    start();
    ASSERT_FALSE(load("", "", "DIRECT"));
    SocksUdpClient client(port_);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.echo(echoServer(), "while open"));
    // Establishes that there is a session to lose; without it, waiting for 0 could pass with
    // nothing having happened.
    ASSERT_EQ(udpConnections().size(), 1u);
    client.closeControl();
    EXPECT_TRUE(waitForUdpConnections(0, 5s));
    // No reply is the expected outcome, so the short limit bounds how long the test waits for it.
    // The zero count below then shows that the late datagram opened no session either.
    EXPECT_FALSE(client.echo(echoServer(), "after close", 500ms));
    EXPECT_EQ(udpConnections().size(), 0u);
}

TEST_F(UdpThroughCore, ClosingBySessionIdEndsThatSessionOnly) {
    start();
    ASSERT_FALSE(load("", "", "DIRECT"));
    SocksUdpClient client(port_);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.echo(echoServer(), "first"));
    const auto conns = udpConnections();
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_TRUE(engine_->closeConnection(conns.front().id));
    EXPECT_TRUE(waitForUdpConnections(0, 5s));
    // Uses the same client without reconnecting, so it also shows that closing a session leaves
    // the association in place.
    ASSERT_TRUE(client.echo(echoServer(), "second"));
    const auto again = udpConnections();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NE(again.front().id, conns.front().id);
}

TEST_F(UdpThroughCore, DatagramsFromOtherSourcesAreIgnored) {
    start();
    ASSERT_FALSE(load("", "", "DIRECT"));
    SocksUdpClient client(port_);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.echo(echoServer(), "the client"));

    // Another socket of the same host after the client's first datagram, and another
    // address, both aimed at this association's relay port.
    for (const char* ip : {"127.0.0.1", "127.0.0.2"}) {
        SCOPED_TRACE(ip);
        // Only needed to construct the socket: all calls on it are synchronous, so the context is
        // never run.
        boost::asio::io_context io;
        udp::socket stranger(io, udp::endpoint(asio::ip::make_address(ip), 0));
        std::vector<std::uint8_t> dg{0,
                                     0,
                                     0,
                                     1,
                                     127,
                                     0,
                                     0,
                                     1,
                                     static_cast<std::uint8_t>(origin_->udpPort() >> 8),
                                     static_cast<std::uint8_t>(origin_->udpPort() & 0xff),
                                     'x'};
        stranger.send_to(asio::buffer(dg), client.relay());
        EXPECT_FALSE(readable(stranger.native_handle(), 500ms));
    }
    EXPECT_EQ(udpConnections().size(), 1u);
    // The strangers must not have taken the client's place as the served source.
    ASSERT_TRUE(client.echo(echoServer(), "still the client"));
}

TEST_F(UdpThroughCore, AnAnnouncedPortIsTheOnlyOneServed) {
    start();
    ASSERT_FALSE(load("", "", "DIRECT"));
    // The last argument makes the client name its UDP port in the request, so the engine knows the
    // permitted source before any datagram arrives.
    SocksUdpClient announced(port_, "127.0.0.1", true);
    ASSERT_TRUE(announced.ok());
    // A datagram from a port the request did not name is dropped, even as the first one.
    boost::asio::io_context io;
    udp::socket other(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::vector<std::uint8_t> dg{0,
                                 0,
                                 0,
                                 1,
                                 127,
                                 0,
                                 0,
                                 1,
                                 static_cast<std::uint8_t>(origin_->udpPort() >> 8),
                                 static_cast<std::uint8_t>(origin_->udpPort() & 0xff),
                                 'x'};
    other.send_to(asio::buffer(dg), announced.relay());
    EXPECT_FALSE(readable(other.native_handle(), 500ms));
    EXPECT_EQ(udpConnections().size(), 0u);
    // The dropped datagram must not have claimed the association: the announced port is still
    // served afterwards.
    EXPECT_TRUE(announced.echo(echoServer(), "announced"));
}

TEST_F(UdpThroughCore, AClientOnAnotherAddressThanItsControlConnectionIsNotServed) {
    start();
    ASSERT_FALSE(load("", "", "DIRECT"));
    // The control connection comes from 127.0.0.1, the datagrams from 127.0.0.2.
    SocksUdpClient client(port_, "127.0.0.2");
    // The association itself is granted; the mismatch can only show once a datagram arrives from
    // the other address.
    ASSERT_TRUE(client.ok());
    EXPECT_FALSE(client.echo(echoServer(), "elsewhere", 500ms));
    EXPECT_EQ(udpConnections().size(), 0u);
}

TEST_F(UdpThroughCore, GarbageOnTheRelayPortIsDroppedAndTheAssociationGoesOn) {
    start();
    ASSERT_FALSE(load("", "", "DIRECT"));
    SocksUdpClient client(port_);
    ASSERT_TRUE(client.ok());
    const std::uint8_t hi = static_cast<std::uint8_t>(origin_->udpPort() >> 8);
    const std::uint8_t lo = static_cast<std::uint8_t>(origin_->udpPort() & 0xff);
    // Builds the string byte by byte because the datagrams contain zeros, at which a string made
    // from a plain literal would end. Taking ints avoids narrowing errors for values such as 200
    // or the port bytes.
    auto bytes = [](std::initializer_list<int> v) {
        std::string s;
        for (int b : v)
            s += static_cast<char>(b);
        return s;
    };
    // Each hand-written entry breaks one thing: an empty datagram, a lone byte, fragment number 1,
    // a non-zero reserved byte, the unknown address type 9, a name that claims 200 bytes but has
    // one, a name of length 0, an IPv4 address cut after two bytes, an IPv6 address cut after
    // three, and port 0. The two patterns add bulk data without a deliberate header.
    const std::vector<std::string> garbage = {
        "",
        bytes({0}),
        bytes({0, 0, 1, 1, 127, 0, 0, 1, hi, lo}) + "fragment",
        bytes({1, 0, 0, 1, 127, 0, 0, 1, hi, lo}) + "reserved",
        bytes({0, 0, 0, 9, 127, 0, 0, 1, hi, lo}) + "atyp",
        bytes({0, 0, 0, 3, 200, 'a'}),
        bytes({0, 0, 0, 3, 0, hi, lo}),
        bytes({0, 0, 0, 1, 127, 0}),
        bytes({0, 0, 0, 4, 0, 0, 0}),
        bytes({0, 0, 0, 1, 127, 0, 0, 1, 0, 0}) + "port zero",
        pattern(1000, 7),
        pattern(65000, 8),
    };
    for (const auto& g : garbage)
        client.sendRaw(g);
    // Checks that none of the entries is answered and gives the relay time to work through them
    // before the valid datagram follows.
    EXPECT_FALSE(client.receive(500ms));
    // The largest datagram IPv4 carries is relayed whole, and its echo, whose header is as
    // long, comes back whole too.
    const std::string largest(65507 - 10, 'b');
    client.sendRaw(bytes({0, 0, 0, 1, 127, 0, 0, 1, hi, lo}) + largest);
    const auto reply = client.receive(3s);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->payload == largest);
    // The association still works and holds only the echo server's session.
    expectEchoes(client, {1, 1400});
    EXPECT_EQ(udpConnections().size(), 1u);
}

TEST_F(UdpThroughCore, RejectRelaysNothingAndSaysSo) {
    start();
    ASSERT_FALSE(load("", "", "REJECT"));
    SocksUdpClient client(port_);
    ASSERT_TRUE(client.ok());
    std::optional<Reply> reply;
    // The reply and the log are gathered together: the echo waits its 500 ms in vain, then the log
    // is read for another 800 ms.
    const auto lines =
        logsDuring(800ms, [&] { reply = client.echo(echoServer(), "rejected", 500ms); });
    EXPECT_FALSE(reply);
    EXPECT_EQ(udpConnections().size(), 0u);
    // The refusal is visible only in the log, which must name source, destination, rule and
    // target. The parentheses after Match are empty because that rule has no payload.
    EXPECT_TRUE(contains(lines, "[UDP] 127.0.0.1:" + std::to_string(client.localPort()) + " --> " +
                                    echoServer().toString() + " match Match() using REJECT"))
        << joined(lines);
}

TEST_F(UdpThroughCore, EveryProxyThatCarriesUdpEchoesThroughTheCore) {
    for (const char* program : {"ss-server", "trojan", "danted"})
        if (!haveProgram(program))
            GTEST_SKIP() << program << " is not installed";
    start();
    // Keeps the Server objects, and with them their processes, until the test ends; a server
    // dropped inside the loop would be gone before its turn.
    std::vector<Server> servers;
    std::string proxies;
    std::vector<std::string> names;
    for (const std::string cipher : {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
        servers.push_back(startSsServer(cipher, "pw-" + cipher));
        ASSERT_TRUE(servers.back().ok) << servers.back().log();
        proxies += "  - {name: 'ss " + cipher +
                   "', type: ss, server: 127.0.0.1, port: " + std::to_string(servers.back().port) +
                   ", cipher: " + cipher + ", password: 'pw-" + cipher + "', udp: true}\n";
        names.push_back("ss " + cipher);
    }
    servers.push_back(startDanted(""));
    ASSERT_TRUE(servers.back().ok) << servers.back().log();
    proxies += "  - {name: socks, type: socks5, server: 127.0.0.1, port: " +
               std::to_string(servers.back().port) + ", udp: true}\n";
    names.push_back("socks");
    servers.push_back(startTrojanServer("tpw", freePort()));
    ASSERT_TRUE(servers.back().ok) << servers.back().log();
    proxies += "  - {name: trojan, type: trojan, server: 127.0.0.1, port: " +
               std::to_string(servers.back().port) +
               ", password: tpw, sni: localhost, skip-cert-verify: true, udp: true}\n";
    names.push_back("trojan");
    // Joins the names into a quoted YAML list, 'ss aes-128-gcm', 'ss aes-256-gcm' and so on, with
    // the comma placed before every name but the first.
    std::string members;
    for (const auto& n : names)
        members += (members.empty() ? "'" : ", '") + n + "'";
    // The rule points at a select group, so the loop can change the proxy with selectProxy() and
    // needs no reload.
    const auto err =
        load(proxies, "proxy-groups:\n  - {name: Pick, type: select, proxies: [" + members + "]}\n",
             "Pick");
    ASSERT_FALSE(err) << *err;

    for (const auto& name : names) {
        SCOPED_TRACE(name);
        ASSERT_EQ(engine_->selectProxy("Pick", name), clash::SelectResult::Ok);
        EXPECT_TRUE(engine_->proxy(name)->udp);
        // A new client, and so a new association, for each member: no session dialled through the
        // previous proxy can carry this one's datagrams.
        SocksUdpClient client(port_);
        ASSERT_TRUE(client.ok());
        expectEchoes(client, {1, 512, 1400, 8000});
        // 9913 bytes for the sizes every member carries, and 25913 once the 16000-byte datagram is
        // added.
        std::uint64_t total = 1 + 512 + 1400 + 8000;
        // Debian's trojan server returns nothing for a 16000-byte datagram (8000 bytes pass),
        // so the larger size goes through the others only.
        if (name != "trojan") {
            expectEchoes(client, {16000});
            total += 16000;
        }
        const auto conns = udpConnections();
        ASSERT_EQ(conns.size(), 1u);
        // The chain runs from the proxy that carried the traffic outwards to the group that chose
        // it.
        EXPECT_EQ(conns.front().chains, (std::vector<std::string>{name, "Pick"}));
        EXPECT_EQ(conns.front().upload, total);
        EXPECT_EQ(conns.front().download, total);
        client.closeControl();
        // The next round expects exactly one session, so this one's must be gone first.
        ASSERT_TRUE(waitForUdpConnections(0));
    }
}

TEST_F(UdpThroughCore, AnUpstreamSocksServerThatGoesAwayEndsItsSessions) {
    if (!haveProgram("danted"))
        GTEST_SKIP() << "danted is not installed";
    start();  // idle time 60 s: only the server going away can end the session here
    auto socks = startDanted("");
    ASSERT_TRUE(socks.ok) << socks.log();
    const auto err = load("  - {name: socks, type: socks5, server: 127.0.0.1, port: " +
                              std::to_string(socks.port) + ", udp: true}\n",
                          "", "socks");
    ASSERT_FALSE(err) << *err;
    SocksUdpClient client(port_);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.echo(echoServer(), "through danted"));
    ASSERT_EQ(udpConnections().size(), 1u);
    socks.process.reset();  // SIGTERM: danted closes its side of the association
    EXPECT_TRUE(waitForUdpConnections(0, 10s));
    // The client's association itself goes on; the next datagram dials again (and fails).
    EXPECT_FALSE(client.echo(echoServer(), "nobody there", 500ms));
}

TEST_F(UdpThroughCore, AProxyWithoutUdpRefusesWithALogLineAndNoDirectFallback) {
    for (const char* program : {"ss-server", "tinyproxy"})
        if (!haveProgram(program))
            GTEST_SKIP() << program << " is not installed";
    start();
    // Both servers really run, so a refusal below comes from the proxy's missing UDP support and
    // not from a dead server.
    auto ss = startSsServer("aes-128-gcm", "pw");
    auto http = startTinyproxy("", "");
    ASSERT_TRUE(ss.ok && http.ok);
    const auto err = load(
        "  - {name: tcp only ss, type: ss, server: 127.0.0.1, port: " + std::to_string(ss.port) +
            ", cipher: aes-128-gcm, password: pw}\n"
            "  - {name: web, type: http, server: 127.0.0.1, port: " +
            std::to_string(http.port) + "}\n",
        "proxy-groups:\n  - {name: Pick, type: select, proxies: ['tcp only ss', web, DIRECT]}\n",
        "Pick");
    ASSERT_FALSE(err) << *err;
    for (const std::string name : {"tcp only ss", "web"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(engine_->selectProxy("Pick", name), clash::SelectResult::Ok);
        EXPECT_FALSE(engine_->proxy(name)->udp);
        // The group reports the ability of its selected member; after the switch to DIRECT further
        // down, the same group reports true.
        EXPECT_FALSE(engine_->proxy("Pick")->udp);
        SocksUdpClient client(port_);
        ASSERT_TRUE(client.ok());
        std::optional<Reply> reply;
        const auto lines =
            logsDuring(800ms, [&] { reply = client.echo(echoServer(), "no udp here", 500ms); });
        EXPECT_FALSE(reply);
        EXPECT_EQ(udpConnections().size(), 0u);
        // For the second member the text looked for is "using Pick[web]: web does not support
        // UDP". Naming both group and member shows that the selection was honoured and DIRECT,
        // also in the group, was not tried instead.
        EXPECT_TRUE(contains(lines, "using Pick[" + name + "]: " + name + " does not support UDP"))
            << joined(lines);
    }
    // DIRECT in the same group carries it.
    ASSERT_EQ(engine_->selectProxy("Pick", "DIRECT"), clash::SelectResult::Ok);
    EXPECT_TRUE(engine_->proxy("Pick")->udp);
    SocksUdpClient client(port_);
    ASSERT_TRUE(client.ok());
    EXPECT_TRUE(client.echo(echoServer(), "direct"));
}

TEST_F(UdpThroughCore, AutomaticGroupsCarryUdpThroughTheMemberTheyChoose) {
    for (const char* program : {"ss-server", "trojan", "danted"})
        if (!haveProgram(program))
            GTEST_SKIP() << program << " is not installed";
    start();
    auto ss = startSsServer("chacha20-ietf-poly1305", "good");
    auto socks = startDanted("");
    auto tj = startTrojanServer("tpw", freePort());
    ASSERT_TRUE(ss.ok && socks.ok && tj.ok);
    const std::string proxies =
        "  - {name: bad ss, type: ss, server: 127.0.0.1, port: " + std::to_string(ss.port) +
        ", cipher: chacha20-ietf-poly1305, password: wrong, udp: true}\n"
        "  - {name: ss, type: ss, server: 127.0.0.1, port: " +
        std::to_string(ss.port) +
        ", cipher: chacha20-ietf-poly1305, password: good, udp: true}\n"
        "  - {name: socks, type: socks5, server: 127.0.0.1, port: " +
        std::to_string(socks.port) +
        ", udp: true}\n"
        "  - {name: trojan, type: trojan, server: 127.0.0.1, port: " +
        std::to_string(tj.port) +
        ", password: tpw, sni: localhost, skip-cert-verify: true, udp: true}\n";
    const std::string url =
        "http://127.0.0.1:" + std::to_string(origin_->httpPort()) + "/small.txt";
    // The member with the wrong password stands first in each automatic group, so a group that
    // simply took its first entry would fail the test.
    const std::string groups =
        "proxy-groups:\n"
        "  - {name: Fast, type: url-test, url: '" +
        url +
        "', interval: 600, proxies: ['bad ss', ss, socks, trojan]}\n"
        "  - {name: Spare, type: fallback, url: '" +
        url +
        "', interval: 600, proxies: ['bad ss', trojan, ss]}\n"
        "  - {name: Spread, type: load-balance, url: '" +
        url +
        "', interval: 600, proxies: ['bad ss', socks, ss]}\n"
        "  - {name: Top, type: select, proxies: [Fast, Spare, Spread]}\n";
    const auto err = load(proxies, groups, "Top");
    ASSERT_FALSE(err) << *err;
    // Runs one delay test on the engine's executor and blocks until it is done. The second element
    // of the result is the delay, where 0 stands for a failed test.
    auto delay = [&](const std::string& name) {
        auto fut = boost::asio::co_spawn(engine_->executor(), engine_->testDelay(name, url, 3000ms),
                                         boost::asio::use_future);
        return fut.get().second;
    };
    // Delay tests through each member: the wrong password measures 0.
    EXPECT_EQ(delay("bad ss"), 0);
    for (const char* name : {"ss", "socks", "trojan"})
        EXPECT_GT(delay(name), 0) << name;

    for (const std::string group : {"Fast", "Spare", "Spread"}) {
        SCOPED_TRACE(group);
        ASSERT_EQ(engine_->selectProxy("Top", group), clash::SelectResult::Ok);
        const auto info = engine_->proxy(group);
        ASSERT_TRUE(info);
        EXPECT_NE(info->now, "bad ss");
        // Only the fallback choice is predictable: it takes the first working member in list
        // order, and trojan follows the failing entry. The other two groups may settle on any
        // working member.
        if (group == "Spare") {
            EXPECT_EQ(info->now, "trojan");
        }
        EXPECT_GT(delay(group), 0);
        SocksUdpClient client(port_);
        ASSERT_TRUE(client.ok());
        // Stops at 8000 bytes because the chosen member may be trojan, whose server does not
        // return larger datagrams of 16000 bytes.
        expectEchoes(client, {1, 1400, 8000});
        const auto conns = udpConnections();
        ASSERT_EQ(conns.size(), 1u);
        // Three levels: the member, the automatic group and Top. Fatal because the lines below
        // index all three.
        ASSERT_EQ(conns.front().chains.size(), 3u);
        EXPECT_NE(conns.front().chains[0], "bad ss");
        EXPECT_EQ(conns.front().chains[1], group);
        EXPECT_EQ(conns.front().chains[2], "Top");
        client.closeControl();
        ASSERT_TRUE(waitForUdpConnections(0));
    }
}
