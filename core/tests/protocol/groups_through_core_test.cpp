// Automatic groups over every upstream type: url-test, fallback and load-balance groups whose
// members are Debian's ss-server, trojan, danted and tinyproxy pick a live member after delay
// tests (a wrong password measures 0 and is passed over), and curl's traffic through the mixed
// port takes the member they picked.
#include "engine/engine_api.h"
#include "engine_logs.h"
#include "servers.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

using namespace testpeers;
using namespace std::chrono_literals;

namespace {

// A fixture with one origin for the whole suite, since its page is only read, and a fresh home
// folder, engine and set of four servers for each test, so picks and delays measured by one test
// don't leak into the next.
class GroupsThroughCore : public ::testing::Test {
protected:
    static void SetUpTestSuite() { origin_ = new Origin(1024 * 1024); }
    static void TearDownTestSuite() {
        delete origin_;
        origin_ = nullptr;
    }

    // The order matters: the port has to be in config.yaml before startService reads the home
    // folder, and the servers have to be up before a test loads a profile naming their ports.
    // GTEST_SKIP returns from SetUp, and the test body is then not run, so a machine without one
    // of the programs reports a skip instead of a failure.
    void SetUp() override {
        ASSERT_TRUE(origin_->ok());
        for (const char* program : {"ss-server", "trojan", "danted", "tinyproxy"})
            if (!haveProgram(program))
                GTEST_SKIP() << program << " is not installed";
        port_ = freePort();
        std::filesystem::create_directories(home_ / "profiles");
        // Rule mode is what sends curl's connections to the MATCH,Top line that load() appends.
        writeFile(home_ / "config.yaml", "mixed-port: " + std::to_string(port_) + "\nmode: Rule\n");
        engine_ = clash::makeEngine();
        engine_->setHomeDir(home_.path());
        const auto err = engine_->startService();
        ASSERT_FALSE(err) << *err;

        ss_ = startSsServer("aes-256-gcm", "ss pass");
        // The second argument is the port trojan hands connections to when the password doesn't
        // match. Nothing was listening there when it was picked, so the 'bad trojan' proxy gets no
        // page back and its delay comes out as 0.
        trojan_ = startTrojanServer("tj pass", freePort());
        socks_ = startDanted("");
        http_ = startTinyproxy("", "");
        ASSERT_TRUE(ss_.ok && trojan_.ok && socks_.ok && http_.ok);
    }

    // Each bad proxy points at the same server and port as its good twin and differs in the
    // password alone, so a delay of 0 is down to the password and not to a server that is gone.
    // The names are what the groups in the tests refer to.
    std::string proxies() const {
        return "proxies:\n"
               "  - {name: ss, type: ss, server: 127.0.0.1, port: " +
               std::to_string(ss_.port) +
               ", cipher: aes-256-gcm, password: 'ss pass'}\n"
               "  - {name: bad ss, type: ss, server: 127.0.0.1, port: " +
               std::to_string(ss_.port) +
               ", cipher: aes-256-gcm, password: wrong}\n"
               "  - {name: trojan, type: trojan, server: 127.0.0.1, port: " +
               std::to_string(trojan_.port) +
               ", password: 'tj pass', sni: localhost, skip-cert-verify: true}\n"
               "  - {name: bad trojan, type: trojan, server: 127.0.0.1, port: " +
               std::to_string(trojan_.port) +
               ", password: wrong, sni: localhost, skip-cert-verify: true}\n"
               "  - {name: socks, type: socks5, server: 127.0.0.1, port: " +
               std::to_string(socks_.port) +
               "}\n"
               "  - {name: http, type: http, server: 127.0.0.1, port: " +
               std::to_string(http_.port) + "}\n";
    }

    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(origin_->httpPort()) + "/small.txt";
    }

    // Writes the profile under a new name (g0.yaml, then a higher number) and loads it. The result
    // is the error text, empty on success, hence ASSERT_FALSE around the calls. The one rule is
    // MATCH,Top, so `groups` has to define a group called Top.
    std::optional<std::string> load(const std::string& groups) {
        const auto file = home_ / ("profiles/g" + std::to_string(counter_++) + ".yaml");
        writeFile(file, proxies() + groups + "rules:\n  - MATCH,Top\n");
        return engine_->loadProfile(file);
    }

    // Blocks the test thread on the future while the coroutine runs on the engine's executor, so
    // it must not be called from that executor. A proxy that can't be reached is still expected to
    // answer Ok, with 0 ms; another result means that the test could not be carried out, for
    // instance for a wrong name.
    int delay(const std::string& name) {
        auto fut = boost::asio::co_spawn(
            engine_->executor(), engine_->testDelay(name, url(), 3000ms), boost::asio::use_future);
        const auto [res, ms] = fut.get();
        EXPECT_EQ(res, clash::DelayResult::Ok) << name;
        return ms;
    }

    // Whether curl fetches the big page intact through the mixed port.
    bool fetchThroughCore(int maxSeconds = 30) {
        // Shares the counter with load(), which keeps output names apart across calls; the 'out'
        // prefix keeps them apart from the profiles.
        const auto out = home_ / ("out" + std::to_string(counter_++));
        const int rc = run(
            "curl -sS --max-time " + std::to_string(maxSeconds) +
            " --socks5-hostname 127.0.0.1:" + std::to_string(port_) + " -o " + out.string() +
            " http://127.0.0.1:" + std::to_string(origin_->httpPort()) + "/big.bin 2>/dev/null");
        // curl's exit code alone would not show altered bytes, so the hash of the file is compared
        // with the origin's. If curl fails, the file isn't read, and removing one that was never
        // created does no harm.
        const bool ok = rc == 0 && sha256Hex(readFile(out)) == origin_->bigSha();
        std::filesystem::remove(out);
        return ok;
    }

    // The member the group currently uses, or "missing" if the engine knows no such proxy, which
    // makes a comparison fail with a readable value.
    std::string now(const std::string& group) {
        const auto p = engine_->proxy(group);
        return p ? p->now : std::string("missing");
    }

    static Origin* origin_;
    TempDir home_;
    std::uint16_t port_ = 0;
    std::shared_ptr<clash::EngineApi> engine_;
    Server ss_, trojan_, socks_, http_;
    int counter_ = 0;
};

Origin* GroupsThroughCore::origin_ = nullptr;

}  // namespace

TEST_F(GroupsThroughCore, EveryMemberTypeMeasuresADelayAndWrongPasswordsMeasureZero) {
    // The two bad proxies are in no group here: testDelay finds a proxy by its name in the
    // profile.
    ASSERT_FALSE(
        load("proxy-groups:\n  - {name: Top, type: select, proxies: [ss, trojan, socks, http]}\n"));
    for (const char* name : {"ss", "trojan", "socks", "http"})
        EXPECT_GT(delay(name), 0) << name;
    for (const char* name : {"bad ss", "bad trojan"})
        EXPECT_EQ(delay(name), 0) << name;
}

TEST_F(GroupsThroughCore, EachAutomaticGroupPicksALiveMemberOfEveryType) {
    // One group per kind and per type, each led by a member that fails, so a working pick
    // proves the delay tests steered it.
    const struct {
        const char* member;
        const char* dead;
    } types[] = {
        {"ss", "bad ss"}, {"trojan", "bad trojan"}, {"socks", "bad ss"}, {"http", "bad trojan"}};
    std::string groups = "proxy-groups:\n";
    std::vector<std::string> names;
    // Three kinds times four types give twelve groups, such as 'url-test ss' with the members 'bad
    // ss' and 'ss'. The dead member comes first, so a group that simply took its first member
    // would be caught.
    for (const char* kind : {"url-test", "fallback", "load-balance"}) {
        for (const auto& t : types) {
            const std::string name = std::string(kind) + " " + t.member;
            groups += "  - {name: '" + name + "', type: " + kind + ", url: '" + url() +
                      "', interval: 600, proxies: ['" + t.dead + "', '" + t.member + "']}\n";
            names.push_back(name);
        }
    }
    std::string members;
    for (const auto& n : names)
        members += (members.empty() ? "'" : ", '") + n + "'";
    groups += "  - {name: Top, type: select, proxies: [" + members + "]}\n";
    const auto err = load(groups);
    ASSERT_FALSE(err) << *err;

    // These measurements have to come before the picks are read: they give the engine a delay
    // above 0 for the live members and 0 for the dead ones.
    for (const char* name : {"ss", "trojan", "socks", "http"})
        EXPECT_GT(delay(name), 0) << name;
    for (const char* name : {"bad ss", "bad trojan"})
        EXPECT_EQ(delay(name), 0) << name;

    // Walks kinds and types in the same nesting as the loop that filled `names`, so names[i]
    // belongs to this kind and type; changing one loop means changing the other.
    std::size_t i = 0;
    for (const char* kind : {"url-test", "fallback", "load-balance"}) {
        for (const auto& t : types) {
            const std::string& group = names[i++];
            SCOPED_TRACE(group);
            EXPECT_EQ(now(group), t.member) << kind;
            ASSERT_EQ(engine_->selectProxy("Top", group), clash::SelectResult::Ok);
            EXPECT_TRUE(fetchThroughCore());
            // A delay test of the group goes through the member it picked.
            EXPECT_GT(delay(group), 0);
        }
    }
}

TEST_F(GroupsThroughCore, LoadBalanceTakesMembersInTurnOrKeepsASiteOnOne) {
    // Attached before the load, so that the counts below start from the first connection.
    EngineLogs logs(*engine_);
    ASSERT_FALSE(
        load("proxy-groups:\n"
             "  - {name: Turns, type: load-balance, strategy: round-robin, url: '" +
             url() +
             "', interval: 0, proxies: [socks, http]}\n"
             "  - {name: Sites, type: load-balance, strategy: consistent-hashing, url: '" +
             url() +
             "', interval: 0, proxies: [socks, http]}\n"
             "  - {name: Top, type: select, proxies: [Turns, Sites]}\n"));
    const auto usedEach = [&] {
        return std::pair{logs.count("using Top[socks]"), logs.count("using Top[http]")};
    };
    // Nothing has been selected yet, so this round relies on Top starting with its first member,
    // Turns.
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(fetchThroughCore());
    // Counts are read only after four lines have arrived, since curl may finish before the log
    // does. Four connections in turn over two members make two each.
    ASSERT_TRUE(logs.waitForCount("using Top[", 4)) << logs.all();
    EXPECT_EQ(usedEach(), (std::pair<std::size_t, std::size_t>{2, 2}));

    ASSERT_EQ(engine_->selectProxy("Top", "Sites"), clash::SelectResult::Ok);
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(fetchThroughCore());
    ASSERT_TRUE(logs.waitForCount("using Top[", 8)) << logs.all();
    // The counts include the first round: if the hash picks socks, socks has 2 + 4 = 6 and http
    // stays at 2. Taking turns again would give 4 and 4.
    const auto [socks, http] = usedEach();
    // One site, one member: all four on whichever the hash chose.
    EXPECT_TRUE((socks == 6 && http == 2) || (socks == 2 && http == 6)) << logs.all();
}

TEST_F(GroupsThroughCore, AGroupWhoseMembersAllFailMeasuresZero) {
    ASSERT_FALSE(
        load("proxy-groups:\n"
             "  - {name: Dead, type: fallback, url: '" +
             url() +
             "', interval: 600, proxies: ['bad ss', 'bad trojan']}\n"
             "  - {name: Top, type: select, proxies: [Dead]}\n"));
    // Both members are measured first, so the group is tested with no live member left to fall
    // back to.
    EXPECT_EQ(delay("bad ss"), 0);
    EXPECT_EQ(delay("bad trojan"), 0);
    EXPECT_EQ(delay("Dead"), 0);
    // The limit of 4 seconds keeps curl from holding up the test for the default 30 if the
    // connection hangs instead of being closed.
    EXPECT_FALSE(fetchThroughCore(4));
}
