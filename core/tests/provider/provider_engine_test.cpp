// Proxy and rule providers in the running engine: served by a loopback server, carrying curl's
// traffic through tinyproxy and routing by RULE-SET; refreshes that fail keep the last good copy
// byte for byte and say why; an interval refresh runs on the engine's injected clock; the kept
// copy serves without the network; paths stay inside the home directory.
#include "engine/engine.h"
#include "engine_logs.h"
#include "peers.h"
#include "scripted_origin.h"
#include "servers.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

using namespace testpeers;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Real time moved on by the test: the engine's intervals follow it, its sockets do not care.
class ManualClock final : public clash::Clock {
public:
    std::chrono::steady_clock::time_point steadyNow() const override {
        // The offset is added to the real clock, so time keeps running between two calls of
        // advance() and a test has to allow for the seconds it spends itself.
        return std::chrono::steady_clock::now() + offset();
    }
    std::chrono::system_clock::time_point systemNow() const override {
        return std::chrono::system_clock::now() +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(offset());
    }
    void advance(std::chrono::seconds by) { offset_ += by.count(); }

private:
    std::chrono::seconds offset() const { return std::chrono::seconds(offset_.load()); }
    // Atomic because the test's thread moves it while the engine reads the clock from its own.
    std::atomic<long long> offset_{0};
};

// A running engine with curl's traffic on one side and tinyproxy, a web origin and a scripted
// provider server on the other. Tests set the origin's replies, call load(), then check members,
// kept files, logs and real transfers.
class ProvidersInEngine : public ::testing::Test {
protected:
    // One web origin serves all tests of a suite. The fixtures derived from this one inherit these
    // functions, so each of their suites creates and deletes its own.
    static void SetUpTestSuite() { web_ = new Origin(256 * 1024); }
    static void TearDownTestSuite() {
        delete web_;
        web_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(web_->ok());
        // A skip or a failed assertion ends SetUp early, and gtest still calls TearDown; resetting
        // pointers that are null does no harm there.
        if (!haveProgram("tinyproxy"))
            GTEST_SKIP() << "tinyproxy is not installed";
        proxy_ = startTinyproxy("", "");
        ASSERT_TRUE(proxy_.ok);
        port_ = freePort();
        fs::create_directories(home_ / "profiles");
        // The port has to be in the config before startService() for curl to find it, and the mode
        // has to be Rule for RULE-SET and MATCH to decide.
        writeFile(home_ / "config.yaml", "mixed-port: " + std::to_string(port_) + "\nmode: Rule\n");
        clash::EngineOptions options;
        options.clock = clock_;
        // With a tick of 20 ms, a pause of 200 ms spans about ten checks of the intervals.
        options.tick = 20ms;
        engine_ = clash::makeEngine(std::move(options));
        engine_->setHomeDir(home_.path());
        // Subscribed before the service starts, so what the engine logs while starting is gathered
        // too.
        logs_ = std::make_unique<EngineLogs>(*engine_);
        const auto err = engine_->startService();
        ASSERT_FALSE(err) << *err;
    }

    void TearDown() override {
        // The logs go first: their destructor waits for a coroutine that runs on the engine's
        // executor, and without the engine that wait might not end.
        logs_.reset();
        engine_.reset();
    }

    // A provider's content: one proxy through tinyproxy per name, and one of a kind the core
    // does not build.
    std::string subscription(const std::vector<std::string>& names) const {
        std::string s = "proxies:\n";
        for (const auto& n : names)
            s += "  - {name: '" + n +
                 "', type: http, server: 127.0.0.1, port: " + std::to_string(proxy_.port) + "}\n";
        // Appended last, so 'old node' closes the member lists the tests expect, and the first
        // name given is the one the select group starts with.
        s += "  - {name: 'old node', type: ssr, server: 127.0.0.1, port: 1, cipher: none, "
             "password: p, protocol: origin, obfs: plain}\n";
        return s;
    }

    // Proxy draws on sub alone, so traffic depends on that download. The set 'blocked' is asked
    // before MATCH. `extra` lands between two top-level keys, so it has to be whole YAML sections
    // ending in a newline.
    std::string profile(const std::string& extra = "") const {
        return "proxy-providers:\n"
               "  sub:\n"
               "    type: http\n"
               "    url: " +
               origin_.url("/sub.yaml") +
               "\n"
               "    path: ./providers/sub.yaml\n"
               "    interval: 3600\n"
               "rule-providers:\n"
               "  blocked:\n"
               "    type: http\n"
               "    behavior: domain\n"
               "    format: text\n"
               "    url: " +
               origin_.url("/blocked.txt") +
               "\n"
               "    path: ./rules/blocked.txt\n"
               "    interval: 3600\n" +
               extra +
               "proxy-groups:\n"
               "  - {name: Proxy, type: select, use: [sub]}\n"
               "rules:\n"
               "  - RULE-SET,blocked,REJECT\n"
               "  - MATCH,Proxy\n";
    }

    // Loads as PUT /configs does: the load, then a bounded wait for the first downloads.
    std::optional<std::string> load(const std::string& text) {
        // The counter gives each load a file of its own, so a second load in one test does not
        // overwrite the first profile.
        const auto file = home_ / ("profiles/p" + std::to_string(counter_++) + ".yaml");
        writeFile(file, text);
        auto error = engine_->loadProfile(file);
        // A rejected profile returns at once with its error. Otherwise get() blocks the test's
        // thread while the coroutine runs on the engine's executor, so this must not be called
        // from that executor.
        if (!error)
            boost::asio::co_spawn(engine_->executor(), engine_->waitForProviders(10s),
                                  boost::asio::use_future)
                .get();
        return error;
    }

    clash::ProviderOutcome refresh(clash::ProviderKind kind, const std::string& name) {
        return boost::asio::co_spawn(engine_->executor(), engine_->refreshProvider(kind, name),
                                     boost::asio::use_future)
            .get();
    }

    std::vector<std::string> members(const std::string& group) {
        const auto g = engine_->proxy(group);
        // A group that does not exist gives "missing" and one without members gives an empty list,
        // so a test for emptiness cannot pass by mistake.
        return g ? g->all : std::vector<std::string>{"missing"};
    }

    // curl through the mixed port: whether `url` arrived whole (the web origin's big page).
    bool fetchesBigPage(const std::string& host = "127.0.0.1") {
        const auto out = home_ / ("out" + std::to_string(counter_++));
        const int rc =
            run("curl -sS --max-time 20 --socks5-hostname 127.0.0.1:" + std::to_string(port_) +
                " -o " + out.string() + " http://" + host + ":" + std::to_string(web_->httpPort()) +
                "/big.bin 2>/dev/null");
        // Both the exit code and the hash have to be right, so a page that arrives short or
        // altered counts as a failure. The file is read only if curl succeeded.
        const bool ok = rc == 0 && sha256Hex(readFile(out)) == web_->bigSha();
        // curl may have left no file; remove() then just returns false.
        fs::remove(out);
        return ok;
    }

    // Waits until `done` holds, checking as the engine's tick runs.
    template <class Done>
    bool eventually(Done done, std::chrono::milliseconds limit = 10s) {
        // Measured on the real clock, so advancing the engine's clock does not use up the limit.
        // The condition is tested before the deadline, hence at least once.
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    static Origin* web_;
    ScriptedOrigin origin_;
    Server proxy_;
    TempDir home_;
    // Shared with the engine through its options: the test keeps this handle to move the time the
    // engine sees.
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::shared_ptr<clash::EngineApi> engine_;
    std::unique_ptr<EngineLogs> logs_;
    std::uint16_t port_ = 0;
    int counter_ = 0;
};

Origin* ProvidersInEngine::web_ = nullptr;

TEST_F(ProvidersInEngine, ProvidersFromALoopbackServerCarryTrafficAndRouteByTheRuleSet) {
    const std::string sub = subscription({"via tinyproxy"});
    origin_.set("/sub.yaml", yamlReply(sub));
    // The comment line is there on purpose: it is no rule, but the kept copy has to hold it as it
    // was sent.
    origin_.set("/blocked.txt", yamlReply("# blocked\n+.blocked.test\n"));
    ASSERT_FALSE(load(profile())) << logs_->all();

    EXPECT_EQ(members("Proxy"), (std::vector<std::string>{"via tinyproxy", "old node"}));
    EXPECT_EQ(engine_->proxy("via tinyproxy")->type, "Http");
    EXPECT_EQ(engine_->proxy("old node")->type, "ShadowsocksR");
    // The copies kept are what the server sent.
    EXPECT_EQ(readFile(home_ / "providers/sub.yaml"), sub);
    EXPECT_EQ(readFile(home_ / "rules/blocked.txt"), "# blocked\n+.blocked.test\n");
    EXPECT_TRUE(
        logs_->waitFor("proxy provider 'sub': proxy 'old node': type 'ssr' is not "
                       "supported, it fails every connection"));

    EXPECT_TRUE(fetchesBigPage());
    // The download alone would not show the route taken; the log line proves that it went through
    // the provider's proxy.
    EXPECT_TRUE(logs_->waitFor("using Proxy[via tinyproxy]")) << logs_->all();
    // The rule set turns the blocked site away before any connection is made.
    EXPECT_FALSE(fetchesBigPage("www.blocked.test"));
    EXPECT_TRUE(logs_->waitFor("match RuleSet(blocked) using REJECT")) << logs_->all();

    // The selected member of a kind the core does not build fails, saying why.
    ASSERT_EQ(engine_->selectProxy("Proxy", "old node"), clash::SelectResult::Ok);
    EXPECT_FALSE(fetchesBigPage());
    EXPECT_TRUE(logs_->waitFor("error: type 'ssr' is not supported")) << logs_->all();
}

// One reply that must not replace a good copy. The name becomes part of the gtest name, so it is
// limited to letters, digits and underscores.
struct BadRefresh {
    const char* name;
    ScriptedOrigin::Reply reply;
    std::string why;  // a part of the reason logged and returned
};

// The fixture already derives from ::testing::Test, so the parameter comes from
// WithParamInterface; TestWithParam would bring in that base a second time.
class FailedRefreshes : public ProvidersInEngine,
                        public ::testing::WithParamInterface<BadRefresh> {};

TEST_P(FailedRefreshes, KeepTheLastGoodCopyByteForByteAndSayWhy) {
    const auto& c = GetParam();
    const std::string sub = subscription({"first"});
    origin_.set("/sub.yaml", yamlReply(sub));
    origin_.set("/blocked.txt", yamlReply("blocked.test\n"));
    ASSERT_FALSE(load(profile())) << logs_->all();
    ASSERT_EQ(members("Proxy"), (std::vector<std::string>{"first", "old node"}));

    // The good copy is in use by now, so whatever changes below comes from this reply.
    origin_.set("/sub.yaml", c.reply);
    const auto outcome = refresh(clash::ProviderKind::Proxy, "sub");
    EXPECT_TRUE(outcome.found);
    EXPECT_NE(outcome.error.find(c.why), std::string::npos) << c.name << ": " << outcome.error;
    EXPECT_EQ(readFile(home_ / "providers/sub.yaml"), sub) << c.name;
    EXPECT_EQ(members("Proxy"), (std::vector<std::string>{"first", "old node"})) << c.name;
    // The reason is taken from the outcome, so the log and the caller have to be told the same
    // text.
    EXPECT_TRUE(
        logs_->waitFor("proxy provider 'sub': refresh failed, the last good copy stays "
                       "in use: " +
                       outcome.error))
        << logs_->all();
    // Traffic still passes, so the proxy of the old copy is not only listed but in working order.
    EXPECT_TRUE(fetchesBigPage());

    // A rule provider's refresh is held to the same.
    origin_.set("/blocked.txt", c.reply);
    const auto rules = refresh(clash::ProviderKind::Rule, "blocked");
    // The same reply is read as a list of domains here and may fail for another reason than as
    // proxies, so only the presence of an error is checked.
    EXPECT_FALSE(rules.error.empty()) << c.name;
    EXPECT_EQ(readFile(home_ / "rules/blocked.txt"), "blocked.test\n") << c.name;
    EXPECT_EQ(engine_->ruleProviders().at(0).ruleCount, 1u);
}

ScriptedOrigin::Reply htmlPage() {
    ScriptedOrigin::Reply r;
    r.contentType = "text/html";
    r.body = "<!DOCTYPE html>\n<html><body>Please sign in to the Wi-Fi</body></html>\n";
    return r;
}

// The body is a valid provider, so only the status can give the reply away; a refresh that looked
// at the content alone would accept it.
ScriptedOrigin::Reply forbidden() {
    ScriptedOrigin::Reply r;
    r.status = 403;
    r.body = "proxies:\n  - {name: x, type: http, server: 127.0.0.1, port: 1}\n";
    return r;
}

// Both proxies are well formed, so the early end of the transfer is the only thing wrong with it.
ScriptedOrigin::Reply cutShort() {
    ScriptedOrigin::Reply r = yamlReply(
        "proxies:\n  - {name: a, type: http, server: 127.0.0.1, port: 1}\n"
        "  - {name: b, type: http, server: 127.0.0.1, port: 2}\n");
    r.mode = ScriptedOrigin::Mode::CutShort;
    return r;
}

// html_as_text sends the same page under a plain content type, so it has to be recognised by its
// body. truncated_yaml is a complete transfer whose text stops inside an open brace, which leaves
// it to the parser. malformed_proxy is valid YAML, and fails only when the proxy is found to have
// no port.
INSTANTIATE_TEST_SUITE_P(
    Table, FailedRefreshes,
    ::testing::Values(
        BadRefresh{"html", htmlPage(), "the download is a web page"},
        BadRefresh{"html_as_text",
                   [] {
                       ScriptedOrigin::Reply r = htmlPage();
                       r.contentType = "text/plain";
                       return r;
                   }(),
                   "the download is a web page"},
        BadRefresh{"forbidden", forbidden(), "HTTP 403"},
        BadRefresh{"cut_short", cutShort(), "the download was cut short"},
        BadRefresh{"truncated_yaml",
                   yamlReply("proxies:\n  - {name: a, type: http, server: 127.0.0.1, po"), "YAML"},
        BadRefresh{"malformed_proxy",
                   yamlReply("proxies:\n  - {name: half, type: http, server: 127.0.0.1}\n"),
                   "proxy \"half\": missing port"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProvidersInEngine, AnIntervalRefreshRunsOnTheInjectedClock) {
    origin_.set("/sub.yaml", yamlReply(subscription({"first"})));
    origin_.set("/blocked.txt", yamlReply("blocked.test\n"));
    ASSERT_FALSE(load(profile())) << logs_->all();
    ASSERT_EQ(origin_.hits("/sub.yaml"), 1);
    // Index 1 is the record of 'sub', the only proxy provider this profile names.
    const auto firstUpdate = engine_->proxyProviders().at(1).updatedAt;
    ASSERT_TRUE(firstUpdate);

    origin_.set("/sub.yaml", yamlReply(subscription({"first", "second"})));
    // One second short of the interval of 3600 s. Real time counts as well: with the pause below
    // the clock stands near 3599.2 s, so a pause of a second or more would start the refresh.
    clock_->advance(3599s);
    // Many ticks pass without a refresh: the interval is not over.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(origin_.hits("/sub.yaml"), 1);

    // 3599 s and 2 s make 3601 s, past the interval, so the next tick has to start the refresh.
    clock_->advance(2s);
    ASSERT_TRUE(eventually([&] {
        return members("Proxy") == std::vector<std::string>{"first", "second", "old node"};
    })) << logs_->all();
    EXPECT_EQ(origin_.hits("/sub.yaml"), 2);
    // The rule provider has the same interval but its own download, which may end later, so it is
    // waited for separately.
    EXPECT_TRUE(eventually([&] { return origin_.hits("/blocked.txt") == 2; }));
    EXPECT_GT(*engine_->proxyProviders().at(1).updatedAt, *firstUpdate);
    EXPECT_TRUE(fetchesBigPage());
    // The next one waits for the next interval.
    std::this_thread::sleep_for(200ms);
    // Still 2: the interval is counted again from the refresh, not from the load.
    EXPECT_EQ(origin_.hits("/sub.yaml"), 2);
}

TEST_F(ProvidersInEngine, TheKeptCopyServesWithoutTheNetwork) {
    const std::string sub = subscription({"kept"});
    // SetUp creates only the profiles directory, so the places for the copies have to be made
    // first.
    fs::create_directories(home_ / "providers");
    fs::create_directories(home_ / "rules");
    writeFile(home_ / "providers/sub.yaml", sub);
    writeFile(home_ / "rules/blocked.txt", "+.blocked.test\n");
    // A fresh copy is not downloaded again before its interval: the server is never asked.
    ASSERT_FALSE(load(profile())) << logs_->all();
    // No reply was scripted for either address, so the members below can only come from the file
    // on disk.
    EXPECT_EQ(origin_.hits("/sub.yaml"), 0);
    EXPECT_EQ(members("Proxy"), (std::vector<std::string>{"kept", "old node"}));
    EXPECT_TRUE(fetchesBigPage());
    EXPECT_FALSE(fetchesBigPage("a.blocked.test"));
    // The count includes the ssr entry: 'kept' and 'old node' make 2.
    EXPECT_TRUE(logs_->waitFor("proxy provider 'sub': 2 proxies from sub.yaml")) << logs_->all();
}

TEST_F(ProvidersInEngine, AProviderThatCannotBeReachedLeavesItsGroupsEmptyAndTheProfileLoaded) {
    origin_.set("/sub.yaml", forbidden());
    origin_.set("/blocked.txt", forbidden());
    // Both first downloads fail, and the load must still report no error.
    ASSERT_FALSE(load(profile())) << logs_->all();
    EXPECT_TRUE(members("Proxy").empty());
    EXPECT_TRUE(
        logs_->waitFor("proxy provider 'sub': refresh failed, nothing to use yet: HTTP 403"))
        << logs_->all();
    // The refused body would have parsed as a provider, so a file here would mean that it was kept
    // in spite of the 403.
    EXPECT_FALSE(fs::exists(home_ / "providers/sub.yaml"));
    // The rule set is empty too, so the request falls through to MATCH and ends at a group without
    // members.
    EXPECT_FALSE(fetchesBigPage());

    origin_.set("/sub.yaml", yamlReply(subscription({"later"})));
    // One good refresh fills the group without loading the profile again.
    EXPECT_EQ(refresh(clash::ProviderKind::Proxy, "sub").error, "");
    EXPECT_EQ(members("Proxy"), (std::vector<std::string>{"later", "old node"}));
    EXPECT_TRUE(fetchesBigPage());
}

// A provider path that makes the whole profile be refused; `message` is a part of the error
// expected.
struct BadPath {
    const char* name;
    std::string path;
    std::string message;
};

class ProviderPaths : public ProvidersInEngine, public ::testing::WithParamInterface<BadPath> {};

TEST_P(ProviderPaths, StayInsideTheHomeAndOffTheProgramsFiles) {
    const auto& c = GetParam();
    // Placed before the load so that a write to it would show; the config file is read here for
    // the same reason.
    writeFile(home_ / "lumora.json", "{}");
    const std::string config = readFile(home_ / "config.yaml");
    const auto error = load("proxy-providers:\n  sub: {type: http, url: '" +
                            origin_.url("/sub.yaml") + "', path: '" + c.path +
                            "'}\nproxy-groups:\n  - {name: Proxy, type: select, use: [sub]}\n");
    ASSERT_TRUE(error) << c.name;
    EXPECT_NE(error->find(c.message), std::string::npos) << c.name << ": " << *error;
    // The path is refused before anything is downloaded, so the server must not have been asked at
    // all.
    EXPECT_EQ(origin_.hits("/sub.yaml"), 0);
    EXPECT_EQ(readFile(home_ / "config.yaml"), config);
    EXPECT_EQ(readFile(home_ / "lumora.json"), "{}");
}

// "LUMORA.json" has to be caught although the file is spelt in lower case. "profiles/other.yaml"
// does not exist, so it is the directory that is barred and not just the files in it. "." names
// the home directory itself, which does not count as a path inside it.
INSTANTIATE_TEST_SUITE_P(
    Table, ProviderPaths,
    ::testing::Values(BadPath{"dot_dot", "../outside.yaml",
                              "proxy provider 'sub': path '../outside.yaml' is "
                              "outside the home directory"},
                      BadPath{"absolute", "/tmp/orvane-provider-outside.yaml",
                              "is outside the home directory"},
                      BadPath{"config_yaml", "./config.yaml", "is a file of the program's own"},
                      BadPath{"settings", "LUMORA.json", "is a file of the program's own"},
                      BadPath{"profiles", "profiles/other.yaml", "is a file of the program's own"},
                      BadPath{"the_home", ".", "is outside the home directory"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
