// A subscription that mixes proxies the core builds (Shadowsocks to ss-server, HTTP to
// tinyproxy) with kinds it does not (ssr, hysteria2): the profile loads, the supported proxies
// carry curl's traffic, and the others are listed with their type and fail saying why.
#include "engine/engine_api.h"
#include "engine_logs.h"
#include "servers.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

using namespace testpeers;
using namespace std::chrono_literals;

namespace {

class UnsupportedKinds : public ::testing::Test {
protected:
    static void SetUpTestSuite() { origin_ = new Origin(1024 * 1024); }
    static void TearDownTestSuite() {
        delete origin_;
        origin_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(origin_->ok());
        for (const char* program : {"ss-server", "tinyproxy"})
            if (!haveProgram(program))
                GTEST_SKIP() << program << " is not installed";
        ss_ = startSsServer("aes-256-gcm", "ss pass");
        http_ = startTinyproxy("", "");
        ASSERT_TRUE(ss_.ok && http_.ok);
        port_ = freePort();
        std::filesystem::create_directories(home_ / "profiles");
        writeFile(home_ / "config.yaml", "mixed-port: " + std::to_string(port_) + "\nmode: Rule\n");
        engine_ = clash::makeEngine();
        engine_->setHomeDir(home_.path());
        logs_ = std::make_unique<EngineLogs>(*engine_);
        const auto err = engine_->startService();
        ASSERT_FALSE(err) << *err;
    }

    void TearDown() override {
        logs_.reset();
        engine_.reset();
    }

    std::optional<std::string> load() {
        const auto file = home_ / "profiles/mixed.yaml";
        writeFile(file,
                  "proxies:\n"
                  "  - {name: old, type: ssr, server: 127.0.0.1, port: 1, cipher: aes-256-cfb, "
                  "password: p, protocol: auth_aes128_md5, obfs: tls1.2_ticket_auth}\n"
                  "  - {name: ss, type: ss, server: 127.0.0.1, port: " +
                      std::to_string(ss_.port) +
                      ", cipher: aes-256-gcm, password: 'ss pass', udp: true}\n"
                      "  - {name: quic, type: hysteria2, server: 127.0.0.1, port: 1, password: p, "
                      "up: '30 Mbps', down: '200 Mbps', sni: example.com}\n"
                      "  - {name: http, type: http, server: 127.0.0.1, port: " +
                      std::to_string(http_.port) +
                      "}\n"
                      "proxy-groups:\n"
                      "  - {name: Proxy, type: select, proxies: [old, quic, ss, http, Backup]}\n"
                      "  - {name: Backup, type: fallback, url: '" +
                      url() +
                      "', interval: 0, proxies: [old, quic, http]}\n"
                      "rules:\n  - MATCH,Proxy\n");
        return engine_->loadProfile(file);
    }

    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(origin_->httpPort()) + "/small.txt";
    }

    int delay(const std::string& name) {
        const auto [res, ms] =
            boost::asio::co_spawn(engine_->executor(), engine_->testDelay(name, url(), 3000ms),
                                  boost::asio::use_future)
                .get();
        EXPECT_EQ(res, clash::DelayResult::Ok) << name;
        return ms;
    }

    // Whether curl fetches the big page intact through the mixed port and Proxy's choice.
    bool fetchThrough(const std::string& member) {
        EXPECT_EQ(engine_->selectProxy("Proxy", member), clash::SelectResult::Ok) << member;
        const auto out = home_ / ("out-" + member);
        const int rc =
            run("curl -sS --max-time 20 --socks5-hostname 127.0.0.1:" + std::to_string(port_) +
                " -o " + out.string() + " http://127.0.0.1:" + std::to_string(origin_->httpPort()) +
                "/big.bin 2>/dev/null");
        const bool ok = rc == 0 && sha256Hex(readFile(out)) == origin_->bigSha();
        std::filesystem::remove(out);
        return ok;
    }

    static Origin* origin_;
    TempDir home_;
    Server ss_, http_;
    std::uint16_t port_ = 0;
    std::shared_ptr<clash::EngineApi> engine_;
    std::unique_ptr<EngineLogs> logs_;
};

Origin* UnsupportedKinds::origin_ = nullptr;

}  // namespace

TEST_F(UnsupportedKinds, TheProfileLoadsAndTheSupportedProxiesCarryTraffic) {
    ASSERT_FALSE(load()) << logs_->all();
    const auto group = engine_->proxy("Proxy");
    ASSERT_TRUE(group);
    EXPECT_EQ(group->all, (std::vector<std::string>{"old", "quic", "ss", "http", "Backup"}));
    EXPECT_EQ(engine_->proxy("old")->type, "ShadowsocksR");
    EXPECT_EQ(engine_->proxy("quic")->type, "Hysteria2");
    EXPECT_EQ(engine_->proxy("ss")->type, "Shadowsocks");
    EXPECT_EQ(engine_->proxyFailure("old"), "type 'ssr' is not supported");
    EXPECT_EQ(engine_->proxyFailure("ss"), "");

    for (const char* line : {"proxy 'old': type 'ssr' is not supported, it fails every connection",
                             "proxy 'quic': type 'hysteria2' is not supported, it fails every "
                             "connection"}) {
        EXPECT_TRUE(logs_->waitFor(line)) << logs_->all();
        EXPECT_EQ(logs_->count(line), 1u) << line;  // once for the load, not per connection
    }

    EXPECT_TRUE(fetchThrough("ss"));
    EXPECT_TRUE(fetchThrough("http"));
    EXPECT_FALSE(fetchThrough("old"));
    EXPECT_TRUE(logs_->waitFor("error: type 'ssr' is not supported")) << logs_->all();
    EXPECT_FALSE(fetchThrough("quic"));
    EXPECT_TRUE(logs_->waitFor("error: type 'hysteria2' is not supported")) << logs_->all();
    EXPECT_EQ(logs_->count("proxy 'old': type 'ssr' is not supported, it fails every connection"),
              1u);

    EXPECT_EQ(delay("old"), 0);
    EXPECT_EQ(delay("quic"), 0);
    EXPECT_GT(delay("ss"), 0);
    EXPECT_GT(delay("http"), 0);
    // A fallback group led by the kinds the core does not build passes them over once tested.
    EXPECT_EQ(engine_->proxy("Backup")->now, "http");
    EXPECT_TRUE(fetchThrough("Backup"));
}
