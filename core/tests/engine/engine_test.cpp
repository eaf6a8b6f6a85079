// Drives the engine as the controller and the exports do, with curl and nginx as real peers.
#include "engine/engine.h"
#include "engine/running_config.h"
#include "inbound/tun_inbound.h"
#include "test_support.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using namespace clash;
using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using boost::asio::ip::tcp;

namespace {

// Runs a whole engine inside the test process and checks it from outside, with curl, raw sockets
// and an nginx origin, and from inside through the engine's own calls. The fixture starts nginx,
// writes config.yaml with a free port and starts the engine; a test then loads a profile and sends
// traffic. start() sets port_, which the curl argument helpers read, and a test that needs other
// options calls it again to replace the engine. Settings are changed with patchOf(), which fills
// in a patch with just the fields the test names.
template <class F>
GeneralPatch patchOf(F f) {
    GeneralPatch p;
    f(p);
    return p;
}

// 3,145,745 bytes. The extra 17 keep the length from being a multiple of a power-of-two buffer, so
// the last piece is a partial one and a lost tail shows up in the comparison.
const std::string kBig = randomBytes(3 * 1024 * 1024 + 17, 7);

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        site_.write("hello.txt", "hello from the origin\n");
        site_.write("big.bin", kBig);
        nginx_ = std::make_unique<Nginx>(site_.path());
        // Skipping returns from SetUp, so engine_ stays null; the test body is not run either.
        if (!nginx_->ok())
            GTEST_SKIP() << "nginx could not start";
        start(EngineOptions{});
    }

    // Stands in for TUN mode: the machine's devices and routes are never touched here.
    struct FakeTun final : TunService {
        explicit FakeTun(std::shared_ptr<std::atomic<int>> n) : running(std::move(n)) {
            ++*running;
        }
        ~FakeTun() override { stop(); }
        void stop() override {
            // The exchange lets just the first call lower the count. An explicit stop() takes it
            // from 1 to 0, and the destructor's second call then leaves it at 0 instead of -1.
            if (!stopped.exchange(true))
                --*running;
        }
        std::shared_ptr<std::atomic<int>> running;
        std::atomic<bool> stopped{false};
    };

    void start(EngineOptions options, const std::string& extra = "") {
        // Drops the engine SetUp made before config.yaml is rewritten and the next one is made, so
        // that two engines do not share the home directory and the TUN count starts from zero
        // again.
        engine_.reset();
        if (!options.tunStarter) {
            // The lambda keeps its own copies of the shared pointers and reads the refusal text at
            // each call. A test can therefore change *tunRefusal_ while the engine runs and the
            // next attempt to start TUN sees it.
            options.tunStarter = [refusal = tunRefusal_, running = tunRunning_](
                                     const TunStartParams&,
                                     std::string& error) -> std::unique_ptr<TunService> {
                if (!refusal->empty()) {
                    error = *refusal;
                    return nullptr;
                }
                return std::make_unique<FakeTun>(running);
            };
        }
        // The port is only free at this moment; the engine binds it later, in startService().
        // `extra` goes after the last line of config.yaml, so it must be complete top-level YAML.
        port_ = freePort();
        home_.write("config.yaml",
                    "# written by the client\r\nmixed-port: " + std::to_string(port_) +
                        "\r\nmode: \"Rule\"\r\nlog-level: \"debug\"\r\n" + extra);
        engine_ = makeEngine(std::move(options));
        engine_->setHomeDir(home_.path());
        // When start() is called from a test body, a failed ASSERT here leaves start() alone and
        // the test goes on, though it is marked as failed.
        const auto err = engine_->startService();
        ASSERT_FALSE(err) << *err;
    }

    // Empty lets the fake TUN start; any text makes the starter fail with that text as its error.
    std::shared_ptr<std::string> tunRefusal_ = std::make_shared<std::string>();
    // How many fake TUN services are alive and not stopped. 0 or 1 is expected; 2 would mean that
    // a restart left the old one running.
    std::shared_ptr<std::atomic<int>> tunRunning_ = std::make_shared<std::atomic<int>>(0);

    // Returns nothing on success and the error text on failure, which is why tests write
    // ASSERT_FALSE(load(...)). The file is put under the home directory because the engine refuses
    // profiles from elsewhere. Loading with the same name again overwrites the file.
    std::optional<std::string> load(const std::string& text,
                                    const std::string& name = "profile.yaml") {
        return engine_->loadProfile(home_.write("profiles/" + name, text));
    }

    std::string proxyArg() const { return "-x http://127.0.0.1:" + std::to_string(port_); }
    // With --socks5-hostname curl passes the name on unresolved, so domain rules can match it.
    // Plain --socks5 resolves the name in curl and sends an address.
    std::string socksArg() const { return "--socks5-hostname 127.0.0.1:" + std::to_string(port_); }
    std::string origin(const std::string& host = "127.0.0.1") const {
        return "http://" + host + ":" + std::to_string(nginx_->httpPort());
    }

    // Fetches `url` with extra curl arguments; the body lands in a file that is returned.
    std::pair<int, std::string> fetch(const std::string& args, const std::string& url) {
        // The counter gives each fetch its own file, so a failed one cannot be mistaken for the
        // body of an earlier one.
        const fs::path out = home_.path() / ("out-" + std::to_string(counter_++));
        // -f turns an HTTP status of 400 or above into a non-zero exit code, so a refusal that the
        // proxy reports as an HTTP error counts as a failure too. The URL is put in single quotes
        // and must not contain one.
        const auto r =
            run("curl -fsS --max-time 20 " + args + " -o " + out.string() + " '" + url + "'");
        lastOutput_ = r.out;
        return {r.exitCode, readFile(out)};
    }

    template <class T>
    T await(boost::asio::awaitable<T> a) {
        // The coroutine runs on the engine's executor while the caller blocks on the future. Call
        // this from the test's thread only: on the engine's own thread it could wait for work that
        // thread has to do.
        return boost::asio::co_spawn(engine_->executor(), std::move(a), boost::asio::use_future)
            .get();
    }

    // Members are destroyed from the bottom up: the engine goes first, then nginx, then the
    // directories both of them use.
    TempDir home_, site_;
    std::unique_ptr<Nginx> nginx_;
    std::shared_ptr<EngineApi> engine_;
    int port_ = 0;
    int counter_ = 0;
    std::string lastOutput_;
};

// Requests by name match the first rule and requests to 127.x.x.x the second; anything else is
// rejected, so a test with this profile does not send traffic off the machine.
const std::string kDirectProfile =
    "proxies: []\nrules:\n  - DOMAIN,localhost,DIRECT\n  - IP-CIDR,127.0.0.0/8,DIRECT,no-resolve\n "
    " - MATCH,REJECT\n";

TEST_F(EngineTest, HttpForwardWithKeepAliveDeliversIntactBodies) {
    ASSERT_FALSE(load(kDirectProfile));
    const fs::path a = home_.path() / "a", b = home_.path() / "b";
    // Both URLs go to a single curl process, since a connection can be reused only within one. -v
    // makes curl report the reuse, which is checked below.
    const auto r =
        run("curl -sS -v --max-time 20 " + proxyArg() + " " + origin() + "/hello.txt -o " +
            a.string() + " " + origin() + "/big.bin -o " + b.string());
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(readFile(a), "hello from the origin\n");
    EXPECT_EQ(readFile(b), kBig);
    EXPECT_NE(r.out.find("existing connection"), std::string::npos)
        << "second request did not reuse: " << r.out;
}

TEST_F(EngineTest, ConnectToPlainAndTlsOrigins) {
    ASSERT_FALSE(load(kDirectProfile));
    // -p makes curl open a CONNECT tunnel even for a plain http URL, which it would otherwise send
    // as a forward request.
    auto [code, body] = fetch("-p " + proxyArg(), origin() + "/big.bin");
    ASSERT_EQ(code, 0) << lastOutput_;
    EXPECT_EQ(body, kBig);
    // Here https brings the CONNECT by itself. -k is needed because the origin's certificate is
    // self-signed; the tunnel carries the TLS bytes through to nginx.
    std::tie(code, body) =
        fetch("-k " + proxyArg(),
              "https://localhost:" + std::to_string(nginx_->httpsPort()) + "/big.bin");
    ASSERT_EQ(code, 0) << lastOutput_;
    EXPECT_EQ(body, kBig);
}

TEST_F(EngineTest, Socks5WithNamesAndAddresses) {
    ASSERT_FALSE(load(kDirectProfile));
    auto [code, body] = fetch(socksArg(), origin("localhost") + "/big.bin");
    ASSERT_EQ(code, 0) << lastOutput_;
    EXPECT_EQ(body, kBig);
    std::tie(code, body) =
        fetch("--socks5 127.0.0.1:" + std::to_string(port_), origin() + "/hello.txt");
    ASSERT_EQ(code, 0) << lastOutput_;
    EXPECT_EQ(body, "hello from the origin\n");
}

TEST_F(EngineTest, RulesRouteToDirectOrRejectAndConnectionsReportIt) {
    // Subscribed before any traffic, so the entries the two fetches cause are there to be read at
    // the end of the test.
    auto logs = engine_->subscribeLogs(LogLevel::Info);
    ASSERT_FALSE(load(
        "rules:\n  - DOMAIN-SUFFIX,localhost,REJECT\n  - IP-CIDR,127.0.0.1/32,DIRECT,no-resolve\n"
        "  - MATCH,REJECT\n"));
    // The same nginx both times: asked for by name it meets the REJECT rule, by address the DIRECT
    // one.
    EXPECT_NE(fetch(socksArg(), origin("localhost") + "/hello.txt").first, 0);
    EXPECT_EQ(fetch(socksArg(), origin() + "/hello.txt").second, "hello from the origin\n");

    // Hold a SOCKS5 connection open and look at what the engine reports about it.
    boost::asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port_)});
    // SOCKS5 greeting: version 5, one method offered, method 0 (no authentication). The server
    // must choose 0 in the second byte of its answer.
    const std::uint8_t hello[] = {5, 1, 0};
    boost::asio::write(s, boost::asio::buffer(hello));
    std::uint8_t method[2];
    boost::asio::read(s, boost::asio::buffer(method));
    ASSERT_EQ(method[1], 0);
    const auto p = static_cast<std::uint16_t>(nginx_->httpPort());
    // Version 5, command 1 (connect), a reserved zero, address type 1 (IPv4), the four address
    // bytes and the port with its high byte first. Port 8080, for example, is sent as 31, 144.
    const std::uint8_t req[] = {
        5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p)};
    boost::asio::write(s, boost::asio::buffer(req));
    // Four bytes of header, four of IPv4 address and two of port. The read waits for all ten, so
    // the exact size matters; a zero in the second byte means success.
    std::uint8_t reply[10];
    boost::asio::read(s, boost::asio::buffer(reply));
    ASSERT_EQ(reply[1], 0);
    const std::string get = "GET /hello.txt HTTP/1.1\r\nHost: x\r\n\r\n";
    boost::asio::write(s, boost::asio::buffer(get));
    // Gives the response time to pass through the engine before its counters are read. HTTP/1.1
    // keeps the connection open afterwards, so it is still listed.
    std::this_thread::sleep_for(300ms);

    const auto snap = engine_->connections();
    ASSERT_EQ(snap.connections.size(), 1u);
    const auto& c = snap.connections[0];
    // The length of a UUID in its usual text form: 32 hex digits and 4 hyphens.
    EXPECT_EQ(c.id.size(), 36u);
    EXPECT_EQ(c.chains, std::vector<std::string>{"DIRECT"});
    EXPECT_EQ(c.rule, "IPCIDR");
    EXPECT_EQ(c.rulePayload, "127.0.0.1/32");
    EXPECT_EQ(c.metadata.type, InboundType::Socks5);
    EXPECT_EQ(c.metadata.destination.toString(), "127.0.0.1:" + std::to_string(p));
    EXPECT_EQ(c.metadata.sourceIp.to_string(), "127.0.0.1");
    // Exact on purpose: the 3 greeting bytes and the 10 request bytes of the SOCKS5 handshake must
    // not be counted as upload.
    EXPECT_EQ(c.upload, get.size());
    EXPECT_GT(c.download, 0u);
    EXPECT_GE(snap.downloadTotal, c.download);

    EXPECT_TRUE(engine_->closeConnection(c.id));
    EXPECT_FALSE(engine_->closeConnection(c.id + "x"));
    char sink[4096];
    boost::system::error_code ec;
    // The response has not been read yet, so the first reads may still deliver it; the end of the
    // connection shows only once it is drained.
    for (int i = 0; i < 100 && !ec; ++i)
        s.read_some(boost::asio::buffer(sink), ec);
    EXPECT_TRUE(ec) << "connection stayed open after closing by id";
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(engine_->connections().connections.empty());

    // The log names the rule and the outbound.
    bool sawReject = false, sawDirect = false;
    // Other entries may come between the two that are wanted, so up to 50 are read. The
    // five-second wait below catches the case where next() has nothing more to give.
    auto f = boost::asio::co_spawn(
        engine_->executor(),
        [&]() -> boost::asio::awaitable<void> {
            for (int i = 0; i < 50 && !(sawReject && sawDirect); ++i) {
                auto e = co_await logs->next();
                if (!e)
                    break;
                if (e->payload.find("match DomainSuffix(localhost) using REJECT") !=
                    std::string::npos)
                    sawReject = true;
                if (e->payload.find("match IPCIDR(127.0.0.1/32) using DIRECT") != std::string::npos)
                    sawDirect = true;
            }
        },
        boost::asio::use_future);
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(sawReject);
    EXPECT_TRUE(sawDirect);
}

TEST_F(EngineTest, ModesSwitchRouting) {
    ASSERT_FALSE(load("rules:\n  - MATCH,REJECT\n"));
    EXPECT_NE(fetch(proxyArg(), origin() + "/hello.txt").first, 0);
    // Direct mode has to go past the profile's rule, which rejects everything: the same fetch that
    // failed above now succeeds.
    ASSERT_FALSE(engine_->patchGeneral(patchOf([&](GeneralPatch& p) { p.mode = Mode::Direct; })));
    EXPECT_EQ(engine_->general().mode, Mode::Direct);
    EXPECT_EQ(fetch(proxyArg(), origin() + "/hello.txt").first, 0) << lastOutput_;
    ASSERT_FALSE(engine_->patchGeneral(patchOf([&](GeneralPatch& p) { p.mode = Mode::Global; })));
    EXPECT_EQ(fetch(proxyArg(), origin() + "/hello.txt").first, 0)
        << lastOutput_;  // GLOBAL starts on DIRECT
    // GLOBAL is a group like the others, so selecting REJECT in it makes all traffic fail while
    // the mode is Global.
    EXPECT_EQ(engine_->selectProxy("GLOBAL", "REJECT"), SelectResult::Ok);
    EXPECT_NE(fetch(proxyArg(), origin() + "/hello.txt").first, 0);
    // Three different refusals: a group without that member, a name that does not exist, and a
    // proxy that exists but has no members to choose from.
    EXPECT_EQ(engine_->selectProxy("GLOBAL", "nope"), SelectResult::UnknownMember);
    EXPECT_EQ(engine_->selectProxy("nope", "DIRECT"), SelectResult::UnknownGroup);
    EXPECT_EQ(engine_->selectProxy("DIRECT", "DIRECT"), SelectResult::NotSelectable);
}

TEST_F(EngineTest, ProxiesListBuiltinsGroupsAndGlobal) {
    ASSERT_FALSE(
        load("proxy-groups:\n  - {name: Proxy, type: select, proxies: [DIRECT, REJECT]}\n"
             "  - {name: Auto, type: url-test, url: 'http://127.0.0.1:1/', interval: 0, proxies: "
             "[DIRECT]}\n"
             "rules:\n  - MATCH,Proxy\n"));
    const auto all = engine_->proxies();
    std::vector<std::string> names;
    for (const auto& p : all)
        names.push_back(p.name);
    // The order is part of the check: built-ins first, then the groups as the profile lists them,
    // and GLOBAL last. GLOBAL in turn holds all the others but not itself.
    EXPECT_EQ(names, (std::vector<std::string>{"DIRECT", "REJECT", "Proxy", "Auto", "GLOBAL"}));
    EXPECT_EQ(all[0].type, "Direct");
    EXPECT_EQ(all[1].type, "Reject");
    EXPECT_EQ(all[2].type, "Selector");
    EXPECT_EQ(all[2].now, "DIRECT");
    EXPECT_EQ(all[3].type, "URLTest");
    EXPECT_EQ(all[4].type, "Selector");
    EXPECT_EQ(all[4].all, (std::vector<std::string>{"DIRECT", "REJECT", "Proxy", "Auto"}));
    EXPECT_EQ(engine_->selectProxy("Proxy", "REJECT"), SelectResult::Ok);
    EXPECT_EQ(engine_->proxy("Proxy")->now, "REJECT");
    // A url-test group picks its member by measuring, so a choice by hand is refused even though
    // DIRECT is one of its members.
    EXPECT_EQ(engine_->selectProxy("Auto", "DIRECT"), SelectResult::NotSelectable);
    // Chains name the group after the member.
    ASSERT_EQ(engine_->selectProxy("Proxy", "DIRECT"), SelectResult::Ok);
    EXPECT_EQ(fetch(proxyArg(), origin() + "/hello.txt").first, 0);
    // A reload keeps the selection.
    ASSERT_EQ(engine_->selectProxy("Proxy", "REJECT"), SelectResult::Ok);
    // REJECT is not the first member, so a group that was simply built anew would be back on
    // DIRECT and the check below would fail.
    ASSERT_FALSE(
        load("proxy-groups:\n  - {name: Proxy, type: select, proxies: [DIRECT, REJECT]}\nrules:\n  "
             "- MATCH,Proxy\n"));
    EXPECT_EQ(engine_->proxy("Proxy")->now, "REJECT");
}

TEST_F(EngineTest, DelayTestsRecordHistory) {
    ASSERT_FALSE(load(kDirectProfile));
    // The result says whether the test could be run and the delay how it went: Ok with a delay of
    // 0 means that the proxy was tried and the test failed.
    auto [res, delay] = await(engine_->testDelay("DIRECT", origin() + "/hello.txt", 2000ms));
    EXPECT_EQ(res, DelayResult::Ok);
    EXPECT_GT(delay, 0);
    std::tie(res, delay) = await(engine_->testDelay(
        "DIRECT", "https://localhost:" + std::to_string(nginx_->httpsPort()) + "/", 2000ms));
    EXPECT_EQ(delay, 0);  // self-signed: the certificate is not trusted
    // Nothing listens on a port just found free, so the connection is refused.
    std::tie(res, delay) = await(engine_->testDelay(
        "DIRECT", "http://127.0.0.1:" + std::to_string(freePort()) + "/", 2000ms));
    EXPECT_EQ(res, DelayResult::Ok);
    EXPECT_EQ(delay, 0);
    std::tie(res, delay) = await(engine_->testDelay("REJECT", origin() + "/", 2000ms));
    EXPECT_EQ(delay, 0);
    std::tie(res, delay) = await(engine_->testDelay("nobody", origin() + "/", 2000ms));
    EXPECT_EQ(res, DelayResult::UnknownProxy);
    const auto h = engine_->proxy("DIRECT")->history;
    // Only the three tests made through DIRECT count; those of REJECT and of the unknown name
    // leave its history alone. Oldest first: one success, then two failures.
    ASSERT_EQ(h.size(), 3u);
    EXPECT_GT(h[0].delay, 0);
    EXPECT_EQ(h[1].delay, 0);
    EXPECT_EQ(h[2].delay, 0);
    // 3 earlier entries and 12 new ones make 15, of which the history keeps 10.
    for (int i = 0; i < 12; ++i)
        await(engine_->testDelay("DIRECT", origin() + "/hello.txt", 2000ms));
    EXPECT_EQ(engine_->proxy("DIRECT")->history.size(), 10u);
}

// A proxy server that accepts and never answers: every test through it runs into its time-out.
// It counts the connections open at once.
class BlackHole {
public:
    BlackHole() : acceptor_(ioc_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
        // The first accept is queued before the thread starts, as run() would return at once if it
        // had no work.
        accept();
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~BlackHole() {
        // Ends run() even with reads still pending, so the join does not depend on the testers
        // closing their connections.
        ioc_.stop();
        thread_.join();
    }
    int port() const { return acceptor_.local_endpoint().port(); }
    int mostOpenAtOnce() const { return most_.load(); }

private:
    void accept() {
        acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            if (ec)
                return;
            // Load and store are separate steps, which is enough because only the io thread writes
            // here; the atomics are for the test thread that reads. most_ does not go down again,
            // so it covers the object's whole life.
            most_ = std::max(most_.load(), ++open_);
            hold(std::make_shared<tcp::socket>(std::move(socket)));
            accept();
        });
    }
    // Reads and drops whatever comes until the tester gives up and closes.
    void hold(std::shared_ptr<tcp::socket> socket) {
        // The handler holds both the socket and the buffer, which keeps them alive until the read
        // completes. When a read fails the handler is the last to hold them, and the socket closes
        // with it.
        auto buffer = std::make_shared<std::array<char, 512>>();
        socket->async_read_some(boost::asio::buffer(*buffer),
                                [this, socket, buffer](boost::system::error_code ec, std::size_t) {
                                    if (ec) {
                                        --open_;
                                        return;
                                    }
                                    hold(socket);
                                });
    }

    boost::asio::io_context ioc_;
    tcp::acceptor acceptor_;
    std::atomic<int> open_{0};
    std::atomic<int> most_{0};
    std::thread thread_;
};

TEST_F(EngineTest, AGroupTestTestsItsMembersAtOnceWithinTheBound) {
    BlackHole hole;
    const int bound = EngineApi::kGroupDelayConcurrency;
    const auto node = [](const std::string& name, int port) {
        return "  - {name: " + name +
               ", type: http, server: 127.0.0.1, port: " + std::to_string(port) + "}\n";
    };
    // A small group: two members that answer (through the core's own port), ten that never do.
    // A large one: more silent members than the bound.
    std::string proxies = node("ok1", port_) + node("ok2", port_);
    std::string small = "ok1";
    std::string large;
    // Makes bound + 12 silent nodes. All of them go into Large and the first ten into Small as
    // well, so Small has 1 + 10 + 2 = 13 members.
    for (int i = 0; i < bound + 12; ++i) {
        const std::string name = "hole" + std::to_string(i);
        proxies += node(name, hole.port());
        if (i < 10)
            small += ", " + name;
        large += (i > 0 ? ", " : "") + name;
    }
    small += ", ok2, DIRECT";
    // ok1 and ok2 are HTTP proxies at the engine's own port, so a test through them enters the
    // engine a second time as a request to 127.0.0.1. The IP-CIDR rule sends that on to nginx;
    // with MATCH alone it would be rejected.
    ASSERT_FALSE(load("proxies:\n" + proxies +
                      "proxy-groups:\n  - {name: Small, type: select, "
                      "proxies: [" +
                      small + "]}\n  - {name: Large, type: select, proxies: [" + large +
                      "]}\nrules:\n  - IP-CIDR,127.0.0.0/8,DIRECT,no-resolve\n  - "
                      "MATCH,REJECT\n"));

    auto [result, delays] =
        await(engine_->testGroupDelay("Small", origin() + "/hello.txt", 2000ms));
    ASSERT_EQ(result, GroupDelayResult::Ok);
    // Results come in the order the group lists its members, not the order they finish: 0 is ok1,
    // 1 to 10 are hole0 to hole9, 11 is ok2 and 12 is DIRECT.
    ASSERT_EQ(delays.size(), 13u);
    EXPECT_EQ(delays.front().name, "ok1");
    EXPECT_GT(delays.front().delay, 0);
    for (int i = 1; i <= 10; ++i) {
        EXPECT_EQ(delays[i].name, "hole" + std::to_string(i - 1));
        EXPECT_EQ(delays[i].delay, 0) << delays[i].name;
    }
    EXPECT_EQ(delays[11].name, "ok2");
    EXPECT_GT(delays[11].delay, 0);
    EXPECT_GT(delays[12].delay, 0) << "DIRECT";
    EXPECT_EQ(hole.mostOpenAtOnce(), 10) << "the silent members are waited on together";
    // Each member's history holds its result, as a test of that member alone would.
    EXPECT_EQ(engine_->proxy("hole3")->history.size(), 1u);
    EXPECT_EQ(engine_->proxy("hole3")->history[0].delay, 0);
    EXPECT_GT(engine_->proxy("ok2")->history.at(0).delay, 0);

    std::tie(result, delays) =
        await(engine_->testGroupDelay("Large", origin() + "/hello.txt", 500ms));
    ASSERT_EQ(result, GroupDelayResult::Ok);
    // Each member gets a result although 12 of them are over the bound and must wait for a place.
    EXPECT_EQ(delays.size(), static_cast<std::size_t>(bound + 12));
    EXPECT_LE(hole.mostOpenAtOnce(), bound);

    EXPECT_EQ(await(engine_->testGroupDelay("ok1", origin(), 500ms)).first,
              GroupDelayResult::NotAGroup);
    EXPECT_EQ(await(engine_->testGroupDelay("nobody", origin(), 500ms)).first,
              GroupDelayResult::UnknownGroup);
}

TEST_F(EngineTest, TrafficCountsTheLastSecond) {
    ASSERT_FALSE(load(kDirectProfile));
    ASSERT_EQ(fetch(proxyArg(), origin() + "/big.bin").first, 0);
    std::uint64_t seen = 0;
    // The figure covers a single second and may not show the download at once, so it is polled for
    // up to three seconds until it is not zero.
    for (int i = 0; i < 30 && seen == 0; ++i) {
        seen = engine_->traffic().down;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_GE(seen, kBig.size());
    EXPECT_GE(engine_->connections().downloadTotal, kBig.size());
    // More than two quiet seconds, so the second being reported can no longer contain the
    // download.
    std::this_thread::sleep_for(2200ms);
    EXPECT_EQ(engine_->traffic().down, 0u);
}

TEST_F(EngineTest, BrokenProfilesAreRefusedAndTheOldOneKeepsServing) {
    ASSERT_FALSE(load(kDirectProfile, "good.yaml"));
    TempDir outside;
    const fs::path outsideFile = outside.write("evil.yaml", kDirectProfile);
    // The link itself lies inside the home directory and its target outside; the target has to
    // decide.
    fs::create_symlink(outsideFile, home_.path() / "profiles" / "link.yaml");
    // Each level lists the one before it ten times: a has 10 leaves, b 100, and j, the tenth,
    // 10^10. The text stays a few hundred bytes long, so a size limit would not stop it; expanding
    // the aliases would exhaust memory.
    std::string bomb = "a: &a [x,x,x,x,x,x,x,x,x,x]\n";
    for (char c = 'b'; c <= 'j'; ++c)
        bomb += std::string(1, c) + ": &" + c + " [" + [&] {
            std::string s;
            for (int i = 0; i < 10; ++i)
                s += std::string(i ? "," : "") + "*" + static_cast<char>(c - 1);
            return s;
        }() + "]\n";
    // Each entry is wrong in one way. The last is just a YAML comment of 17 MiB (17 << 20 bytes),
    // so nothing but its size speaks against it.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"yaml", "rules: [\n"},
        {"fields",
         "proxies:\n  - {name: X, type: ss, server: 1.2.3.4, port: 1, cipher: nonsense, "
         "password: p}\n"},
        {"member", "proxy-groups:\n  - {name: G, type: select, proxies: [Nope]}\n"},
        {"target", "rules:\n  - MATCH,Nowhere\n"},
        {"loop",
         "proxy-groups:\n  - {name: A, type: select, proxies: [B]}\n  - {name: B, type: select, "
         "proxies: [A]}\n"},
        {"bomb", bomb},
        {"deep", std::string(500, '[') + std::string(500, ']')},
        {"oversize", "# " + std::string(17 << 20, 'x') + "\n"},
    };
    for (const auto& [name, text] : bad) {
        const auto start = std::chrono::steady_clock::now();
        const auto err = load(text, name + ".yaml");
        EXPECT_TRUE(err) << name;
        EXPECT_FALSE(err.value_or("").empty()) << name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << name << ": only a hang";
    }
    // The content is the good profile in these first three cases, so only the place can be the
    // reason for refusing: a direct path, a link, and a path that climbs out with "..".
    EXPECT_TRUE(engine_->loadProfile(outsideFile));
    EXPECT_TRUE(engine_->loadProfile(home_.path() / "profiles" / "link.yaml"));
    EXPECT_TRUE(engine_->loadProfile(home_.path() / "profiles" / ".." / ".." /
                                     outside.path().filename() / "evil.yaml"));
    EXPECT_TRUE(engine_->loadProfile(home_.path() / "profiles" / "missing.yaml"));
    EXPECT_TRUE(engine_->loadProfile(home_.path() / "profiles"));
    // Still the good profile.
    EXPECT_EQ(fetch(proxyArg(), origin() + "/hello.txt").second, "hello from the origin\n");
    // DIRECT, REJECT and GLOBAL: none of the refused profiles left a proxy or group behind.
    EXPECT_EQ(engine_->proxies().size(), 3u);
}

TEST_F(EngineTest, ProfileGeneralKeysDoNotOverrideTheClient) {
    ASSERT_FALSE(load(
        "mixed-port: 1\nmode: direct\nallow-lan: true\nexternal-controller: 0.0.0.0:1\nsecret: x\n"
        "dns: {enable: true}\nrules:\n  - MATCH,REJECT\n"));
    // Everything still comes from config.yaml, or from the defaults where it is silent, as with
    // allow-lan.
    const auto g = engine_->general();
    EXPECT_EQ(g.mixedPort, port_);
    EXPECT_EQ(g.mode, Mode::Rule);
    EXPECT_FALSE(g.allowLan);
    EXPECT_EQ(g.logLevel, LogLevel::Debug);
    // Had the profile's "mode: direct" been taken over, this fetch would succeed.
    EXPECT_NE(fetch(proxyArg(), origin() + "/hello.txt").first, 0);  // the profile's rules apply
}

TEST_F(EngineTest, MalformedRequestsCloseOnlyTheirConnection) {
    EngineOptions options;
    // Short enough to wait for in a test. The header limit of 4096 bytes lies below the 8000-byte
    // header sent further down.
    options.inbound.handshakeTimeout = 700ms;
    options.inbound.headerLimit = 4096;
    start(options);
    ASSERT_FALSE(load(kDirectProfile));
    boost::asio::io_context ioc;
    // Sends the text and then reads until the engine closes the connection, returning what came
    // back and how long that took. An engine that did not close would block it here.
    auto closedAfter = [&](const std::string& send) {
        tcp::socket s(ioc);
        s.connect({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port_)});
        boost::system::error_code ec;
        boost::asio::write(s, boost::asio::buffer(send), ec);
        std::string got;
        char buf[1024];
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            const std::size_t n = s.read_some(boost::asio::buffer(buf), ec);
            got.append(buf, n);
            if (ec)
                break;
        }
        return std::pair{got, std::chrono::steady_clock::now() - start};
    };
    tcp::socket idle(ioc);  // a healthy keep-alive client, across all of this
    // It sends nothing until the end, while the slow client alone uses up the 700 ms. So the
    // handshake bound must not be running for a connection that has not begun a request.
    idle.connect({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port_)});

    // Contains a zero byte, at which a string made from the bare pointer would end; the size is
    // therefore passed, less the terminating zero.
    const char tlsLike[] = "\x16\x03\x01\x00\xff garbage\r\n\r\n";
    auto [garbage, t1] = closedAfter(std::string(tlsLike, sizeof tlsLike - 1));
    EXPECT_NE(garbage.find("400"), std::string::npos);
    auto [oversize, t2] =
        closedAfter("GET http://127.0.0.1/ HTTP/1.1\r\nX: " + std::string(8000, 'a') + "\r\n\r\n");
    EXPECT_NE(oversize.find("400"), std::string::npos);
    auto [slow, t3] = closedAfter("GET http://127.0.0.1/ HTTP/1.1\r\nX-Slow: ");
    // Closed by the 700 ms handshake bound, not the minute-long ones (the bound catches a hang).
    EXPECT_LT(t3, 30s);
    // Somewhat below 700 ms, as slack for the timers, yet high enough to show that the engine did
    // wait for the rest of the header.
    EXPECT_GE(t3, 500ms);
    // A valid greeting followed by a request with address type 9, which SOCKS5 does not define.
    // The expected answer is 5, 8: address type not supported. The length is given because the
    // bytes include zeros.
    auto [badSocks, t4] = closedAfter(std::string("\x05\x01\x00\x05\x01\x00\x09", 7));
    EXPECT_NE(badSocks.find(std::string("\x05\x08", 2)), std::string::npos);
    // A bare path names no host to forward to, so a proxy cannot serve it even though the request
    // is well formed.
    auto [originForm, t5] = closedAfter("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(originForm.find("400"), std::string::npos);

    // "Connection: close" lets the read loop below end with the response instead of waiting for
    // the keep-alive time.
    const std::string req =
        "GET " + origin() + "/hello.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    boost::asio::write(idle, boost::asio::buffer(req));
    std::string resp;
    boost::system::error_code ec;
    char buf[4096];
    for (;;) {
        const std::size_t n = idle.read_some(boost::asio::buffer(buf), ec);
        resp.append(buf, n);
        if (ec)
            break;
    }
    EXPECT_NE(resp.find("hello from the origin"), std::string::npos) << resp;
}

TEST_F(EngineTest, AClientThatNeverSpeaksIsDropped) {
    EngineOptions options;
    // This bound also covers a new connection that has yet to send its first byte, which is the
    // case tested here.
    options.inbound.keepAliveTimeout = 800ms;
    start(options);
    ASSERT_FALSE(load(kDirectProfile));
    boost::asio::io_context ioc;
    tcp::socket silent(ioc);
    silent.connect({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port_)});
    const auto start = std::chrono::steady_clock::now();
    char buf[16];
    boost::system::error_code ec;
    silent.read_some(boost::asio::buffer(buf), ec);  // returns when the core closes it
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset)
        << ec.message();
    EXPECT_GE(waited, 600ms);
    EXPECT_LT(waited, 30s) << "the keep-alive bound, not the default minute";
}

TEST_F(EngineTest, PatchRebindsThePortAndRefusesWhatItCannotDo) {
    const int oldPort = port_;
    const int newPort = freePort();
    ASSERT_FALSE(engine_->patchGeneral(patchOf([&](GeneralPatch& p) { p.mixedPort = newPort; })));
    EXPECT_EQ(engine_->general().mixedPort, newPort);
    // The curl helpers build their arguments from port_, so it has to follow the engine.
    port_ = newPort;
    ASSERT_FALSE(load(kDirectProfile));
    EXPECT_EQ(fetch(proxyArg(), origin() + "/hello.txt").first, 0) << lastOutput_;
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(waitForPort(oldPort, 300));

    // A port someone else holds: the patch is refused and nothing changes.
    boost::asio::io_context ioc;
    tcp::acceptor taken(ioc, {boost::asio::ip::address_v4::loopback(), 0});
    const int takenPort = taken.local_endpoint().port();
    // The mode could be changed, but the port cannot. Both are put into one patch to show that it
    // is applied as a whole or not at all: the mode is still Rule afterwards.
    const auto err = engine_->patchGeneral(patchOf([&](GeneralPatch& p) {
        p.mixedPort = takenPort;
        p.mode = Mode::Direct;
    }));
    ASSERT_TRUE(err);
    EXPECT_EQ(engine_->general().mixedPort, newPort);
    EXPECT_EQ(engine_->general().mode, Mode::Rule);
    // Above 65535, the highest port there is.
    EXPECT_TRUE(engine_->patchGeneral(patchOf([&](GeneralPatch& p) { p.mixedPort = 70000; })));

    // allow-lan on and off again keeps serving on the same port.
    ASSERT_FALSE(engine_->patchGeneral(patchOf([&](GeneralPatch& p) { p.allowLan = true; })));
    EXPECT_TRUE(engine_->general().allowLan);
    EXPECT_EQ(fetch(proxyArg(), origin() + "/hello.txt").first, 0) << lastOutput_;
    ASSERT_FALSE(engine_->patchGeneral(patchOf([&](GeneralPatch& p) { p.allowLan = false; })));
    EXPECT_EQ(fetch(proxyArg(), origin() + "/hello.txt").first, 0) << lastOutput_;

    *tunRefusal_ = "no privilege to create a TUN device";
    // The starter's own error text must reach the caller, and the setting must stay off instead of
    // claiming a TUN that is not running.
    const auto tun = engine_->patchGeneral(patchOf([&](GeneralPatch& p) { p.tunEnable = true; }));
    ASSERT_TRUE(tun);
    EXPECT_NE(tun->find("privilege"), std::string::npos);
    EXPECT_FALSE(engine_->general().tunEnable);
    EXPECT_EQ(*tunRunning_, 0);
    // The running engine has the same string, so clearing it lets the next attempt succeed without
    // a restart.
    tunRefusal_->clear();
    EXPECT_FALSE(engine_->patchGeneral(patchOf([&](GeneralPatch& p) { p.tunEnable = true; })));
    EXPECT_TRUE(engine_->general().tunEnable);
    EXPECT_EQ(*tunRunning_, 1);
    EXPECT_FALSE(engine_->patchGeneral(patchOf([&](GeneralPatch& p) {
        p.logLevel = LogLevel::Error;
        p.ipv6 = true;
    })));
    EXPECT_EQ(engine_->general().logLevel, LogLevel::Error);
    EXPECT_TRUE(engine_->general().ipv6);
}

TEST_F(EngineTest, StartServiceReadsTunFromConfigAndRefusesWithoutPrivilege) {
    *tunRefusal_ = "no privilege to create a TUN device";
    // start() asserts that startService() succeeds, so a TUN that cannot start must not keep the
    // engine from starting; it is just reported as off.
    start(EngineOptions{}, "tun:\r\n  enable: true\r\n");
    EXPECT_FALSE(engine_->general().tunEnable);
    EXPECT_EQ(*tunRunning_, 0);
}

TEST_F(EngineTest, TunFollowsConfigPatchesAndProfiles) {
    start(EngineOptions{}, "tun:\r\n  enable: true\r\n");
    EXPECT_TRUE(engine_->general().tunEnable);
    EXPECT_EQ(*tunRunning_, 1);
    ASSERT_FALSE(engine_->patchGeneral(patchOf([&](GeneralPatch& p) { p.tunEnable = false; })));
    EXPECT_FALSE(engine_->general().tunEnable);
    EXPECT_EQ(*tunRunning_, 0);
    // A profile that switches TUN on, then one that changes its settings (a restart), then off.
    ASSERT_FALSE(load("tun: {enable: true}\nrules: ['MATCH,DIRECT']\n"));
    EXPECT_TRUE(engine_->general().tunEnable);
    EXPECT_EQ(*tunRunning_, 1);
    // The new MTU makes the engine replace its TUN service. The count must be 1 again: 2 would
    // mean the old one was not stopped, 0 that no new one came.
    ASSERT_FALSE(load("tun: {enable: true, mtu: 1500}\nrules: ['MATCH,DIRECT']\n"));
    EXPECT_EQ(*tunRunning_, 1);
    ASSERT_FALSE(load("tun: {enable: false}\nrules: ['MATCH,DIRECT']\n"));
    EXPECT_FALSE(engine_->general().tunEnable);
    EXPECT_EQ(*tunRunning_, 0);
}

TEST_F(EngineTest, ConfigYamlWithBadValuesStillStarts) {
    engine_.reset();
    port_ = freePort();
    home_.write("config.yaml",
                "mixed-port: " + std::to_string(port_) + "\nmode: sideways\nallow-lan: maybe\n");
    // Made without options and so without the fake TUN starter; the config.yaml written here must
    // therefore leave TUN off.
    engine_ = makeEngine();
    engine_->setHomeDir(home_.path());
    ASSERT_FALSE(engine_->startService());
    // "sideways" is no mode, so the default stays; the valid port in the same file is still used.
    EXPECT_EQ(engine_->general().mode, Mode::Rule);
    EXPECT_TRUE(waitForPort(port_, 1000));
}

TEST_F(EngineTest, APortTakenAtStartLeavesTheRestRunningAndIsRetriedOnRequest) {
    engine_.reset();
    auto taken = std::make_unique<boost::asio::io_context>();
    // Listening on port 0 makes the system pick a port, and the holder keeps it, so the engine is
    // certain to find it taken.
    auto holder = std::make_unique<tcp::acceptor>(
        *taken, tcp::endpoint{boost::asio::ip::address_v4::loopback(), 0});
    port_ = holder->local_endpoint().port();
    home_.write("config.yaml", "mixed-port: " + std::to_string(port_) + "\nmode: Rule\n");
    engine_ = makeEngine();
    engine_->setHomeDir(home_.path());
    ASSERT_FALSE(engine_->startService()) << "the core starts without its port";
    // The port asked for is reported even though it is not being served.
    EXPECT_EQ(engine_->general().mixedPort, port_);
    ASSERT_FALSE(load(kDirectProfile));

    // Other settings change meanwhile; asking for the port while it is still taken says why;
    // once free, the same request serves.
    ASSERT_FALSE(engine_->patchGeneral(patchOf([&](GeneralPatch& p) { p.mode = Mode::Global; })));
    // The value equals the one general() already reports. It still must not pass as "no change":
    // the engine has to try to bind and report the failure, here with the port number in the text.
    const auto refused =
        engine_->patchGeneral(patchOf([&](GeneralPatch& p) { p.mixedPort = port_; }));
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find(std::to_string(port_)), std::string::npos) << *refused;
    holder.reset();
    ASSERT_FALSE(engine_->patchGeneral(patchOf([&](GeneralPatch& p) { p.mixedPort = port_; })));
    // The mode is Global by now, so this goes out through GLOBAL, which starts on DIRECT, and not
    // by the profile's rules.
    EXPECT_EQ(fetch(proxyArg(), origin() + "/hello.txt").first, 0) << lastOutput_;
}

}  // namespace
