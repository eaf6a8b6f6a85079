// The whole core with each upstream type: the engine loads a profile, curl fetches a 4 MiB
// page through the mixed port (SOCKS5 and HTTP), delay tests measure each proxy (0 on wrong
// credentials), and the controller's view names each type.
#include "core_under_test.h"
#include "engine/engine_api.h"
#include "servers.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>

using namespace testpeers;
using namespace std::chrono_literals;

namespace {

class ThroughCore : public OriginSuite<> {
protected:
    void SetUp() override {
        ASSERT_TRUE(origin().ok());
        port_ = freePort();
        std::filesystem::create_directories(home_ / "profiles");
        writeFile(home_ / "config.yaml",
                  "mixed-port: " + std::to_string(port_) + "\nmode: Rule\nlog-level: info\n");
        engine_ = clash::makeEngine();
        engine_->setHomeDir(home_.path());
        const auto err = engine_->startService();
        ASSERT_FALSE(err) << *err;
    }

    // Returns nothing on success, or the engine's error text. The pieces are pasted together as
    // YAML, so `proxies` must be list items indented by two spaces, and it and a non-empty `extra`
    // must end in a newline. With target "DIRECT" the file ends in "rules:" and "  -
    // MATCH,DIRECT", which sends all traffic to that target.
    std::optional<std::string> load(const std::string& proxies, const std::string& extra = "",
                                    const std::string& target = "") {
        const auto file = home_ / ("profiles/p" + std::to_string(counter_++) + ".yaml");
        writeFile(file, "proxies:\n" + proxies + extra + "rules:\n  - MATCH," + target + "\n");
        return engine_->loadProfile(file);
    }

    // curl through the mixed port; returns the SHA-256 of the body (empty on failure).
    std::string curlSha(const std::string& proxyArg) {
        const auto out = home_ / ("out" + std::to_string(counter_++));
        const int rc = run("curl -sS --max-time 30 " + proxyArg + " -o " + out.string() +
                           " http://127.0.0.1:" + std::to_string(origin().httpPort()) +
                           "/big.bin 2>/dev/null");
        if (rc != 0)
            return {};
        const auto body = readFile(out);
        std::filesystem::remove(out);
        return body.size() == origin().bigSize()
                   ? sha256Hex(body)
                   : std::string("size ") + std::to_string(body.size());
    }
    std::string socks() const { return "--socks5-hostname 127.0.0.1:" + std::to_string(port_); }
    std::string http() const { return "-x http://127.0.0.1:" + std::to_string(port_); }

    int delay(const std::string& name) {
        auto fut = boost::asio::co_spawn(
            engine_->executor(),
            engine_->testDelay(
                name, "http://127.0.0.1:" + std::to_string(origin().httpPort()) + "/small.txt",
                3000ms),
            boost::asio::use_future);
        const auto [res, ms] = fut.get();
        EXPECT_EQ(res, clash::DelayResult::Ok);
        return ms;
    }

    // An unknown name gives "missing" instead of a null dereference, so a comparison fails with
    // readable text.
    std::string typeOf(const std::string& name) {
        const auto p = engine_->proxy(name);
        return p ? p->type : std::string("missing");
    }

    // Declared before engine_, so it is destroyed after the fixture has released its reference to
    // the engine.
    TempDir home_;
    std::uint16_t port_ = 0;
    std::shared_ptr<clash::EngineApi> engine_;
    // Shared by profiles and downloads: each use takes a new number, so no file name repeats
    // within a test.
    int counter_ = 0;
};

}  // namespace

TEST_F(ThroughCore, EveryTypeCarriesTheBigPageAndMeasuresDelay) {
    for (const char* program : {"ss-server", "trojan", "danted", "tinyproxy"})
        if (!haveProgram(program))
            GTEST_SKIP() << program << " is not installed";
    std::vector<Server> servers;
    std::string proxies;
    std::vector<std::pair<std::string, std::string>> expected;  // name, type
    for (const std::string cipher : {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
        servers.push_back(startSsServer(cipher, "pw-" + cipher));
        ASSERT_TRUE(servers.back().ok) << servers.back().log();
        proxies += "  - {name: 'ss " + cipher +
                   "', type: ss, server: 127.0.0.1, port: " + std::to_string(servers.back().port) +
                   ", cipher: " + cipher + ", password: 'pw-" + cipher + "', udp: true}\n";
        expected.emplace_back("ss " + cipher, "Shadowsocks");
    }
    servers.push_back(startTrojanServer("tpw", freePort()));
    ASSERT_TRUE(servers.back().ok) << servers.back().log();
    proxies += "  - {name: trojan, type: trojan, server: 127.0.0.1, port: " +
               std::to_string(servers.back().port) +
               ", password: tpw, sni: localhost, skip-cert-verify: true, udp: true}\n";
    expected.emplace_back("trojan", "Trojan");
    servers.push_back(startDanted(""));
    ASSERT_TRUE(servers.back().ok) << servers.back().log();
    proxies += "  - {name: socks, type: socks5, server: 127.0.0.1, port: " +
               std::to_string(servers.back().port) + ", udp: true}\n";
    expected.emplace_back("socks", "Socks5");
    servers.push_back(startTinyproxy("", ""));
    ASSERT_TRUE(servers.back().ok) << servers.back().log();
    proxies += "  - {name: http, type: http, server: 127.0.0.1, port: " +
               std::to_string(servers.back().port) + "}\n";
    expected.emplace_back("http", "Http");

    std::string members;
    for (const auto& [name, type] : expected)
        members += (members.empty() ? "'" : ", '") + name + "'";
    const std::string groups =
        "proxy-groups:\n  - {name: Pick, type: select, proxies: [" + members + "]}\n";
    const auto err = load(proxies, groups, "Pick");
    ASSERT_FALSE(err) << *err;

    for (const auto& [name, type] : expected) {
        SCOPED_TRACE(name);
        EXPECT_EQ(typeOf(name), type);
        ASSERT_EQ(engine_->selectProxy("Pick", name), clash::SelectResult::Ok);
        EXPECT_EQ(curlSha(socks()), origin().bigSha());
        EXPECT_EQ(curlSha(http()), origin().bigSha());
        EXPECT_GT(delay(name), 0);
    }
}

TEST_F(ThroughCore, WrongPasswordsFailAndDelayIsZero) {
    for (const char* program : {"ss-server", "trojan"})
        if (!haveProgram(program))
            GTEST_SKIP() << program << " is not installed";
    auto ss = startSsServer("aes-128-gcm", "right");
    auto tj = startTrojanServer("right", freePort());
    ASSERT_TRUE(ss.ok && tj.ok);
    const auto err =
        load("  - {name: bad ss, type: ss, server: 127.0.0.1, port: " + std::to_string(ss.port) +
                 ", cipher: aes-128-gcm, password: wrong}\n"
                 "  - {name: bad trojan, type: trojan, server: 127.0.0.1, port: " +
                 std::to_string(tj.port) + ", password: wrong, skip-cert-verify: true}\n",
             "proxy-groups:\n  - {name: Pick, type: select, proxies: ['bad ss', 'bad trojan']}\n",
             "Pick");
    ASSERT_FALSE(err) << *err;
    EXPECT_EQ(delay("bad ss"), 0);
    EXPECT_EQ(delay("bad trojan"), 0);
    const auto out = home_ / "bad";
    EXPECT_NE(run("curl -s --max-time 5 " + socks() + " -o " + out.string() +
                  " http://127.0.0.1:" + std::to_string(origin().httpPort()) + "/small.txt"),
              0);
    // The core still serves other connections.
    EXPECT_EQ(engine_->selectProxy("Pick", "bad trojan"), clash::SelectResult::Ok);
    EXPECT_EQ(delay("bad trojan"), 0);
}

TEST_F(ThroughCore, UnusableProxiesRefuseTheProfileNamingThem) {
    // Each row has one defect: an unknown cipher, no password, or a port above 65535.
    const struct {
        const char* proxy;
        const char* message;
    } rows[] = {
        {"  - {name: HK 01, type: ss, server: s, port: 1, cipher: rc4, password: p}\n",
         "proxy \"HK 01\": unknown cipher"},
        {"  - {name: HK 02, type: trojan, server: s, port: 1}\n",
         "proxy \"HK 02\": missing password"},
        {"  - {name: HK 03, type: socks5, server: s, port: 99999}\n", "proxy \"HK 03\": bad port"},
    };
    for (const auto& r : rows) {
        // DIRECT needs no group, which leaves the proxy entry as the cause of the refusal.
        const auto err = load(r.proxy, "", "DIRECT");
        // Must be fatal, because the next line dereferences the error.
        ASSERT_TRUE(err) << r.proxy;
        EXPECT_NE(err->find(r.message), std::string::npos) << *err;
    }
}
