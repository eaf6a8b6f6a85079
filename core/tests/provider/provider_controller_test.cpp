// The controller's provider endpoints over the real engine, with providers served by a loopback
// server: the records as the Clash API spells them, refreshes and health checks, and the
// provider-backed groups in GET /proxies as the client reads them.
#include "controller/api_handler.h"
#include "controller/controller_json.h"
#include "engine/engine.h"
#include "handler_call.h"
#include "peers.h"
#include "scripted_origin.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>

using namespace clash;
using namespace clash::controller;
using namespace testpeers;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Runs the ApiHandler on a real engine whose home directory and download server belong to the
// test. SetUp prepares the files and replies but loads no profile, so a test can still change a
// reply before it calls loadProfile().
class ProviderEndpoints : public ::testing::Test {
protected:
    void SetUp() override {
        // Nothing listens on this port, so the http proxies that use it parse well but fail when
        // they are measured.
        closed_ = freePort();
        fs::create_directories(home_ / "profiles");
        fs::create_directories(home_ / "providers");
        writeFile(home_ / "providers/local.yaml",
                  "proxies:\n  - {name: l1, type: http, server: 127.0.0.1, port: " +
                      std::to_string(closed_) + "}\n");
        // Two entries, which the listing test expects back as a ruleCount of 2.
        writeFile(home_ / "lan.yaml", "payload:\n  - '192.168.0.0/16'\n  - '10.0.0.0/8'\n");
        origin_.set("/sub.yaml", yamlReply(subscription()));
        origin_.set("/blocked.txt", yamlReply("ads.test\n+.tracker.test\n"));
        engine_ = makeEngine(EngineOptions{});
        // The home directory has to be set before a profile is loaded: the PUT body and the
        // provider paths are relative to it.
        engine_->setHomeDir(home_.path());
        handler_ = std::make_unique<ApiHandler>(engine_);
    }

    // One proxy the core builds and one ssr entry it does not. The second has to stay in the
    // listings all the same, which is why the tests expect two members from this provider.
    std::string subscription() const {
        return "proxies:\n  - {name: a1, type: http, server: 127.0.0.1, port: " +
               std::to_string(closed_) +
               "}\n  - {name: old, type: ssr, server: 127.0.0.1, port: 1, cipher: none, "
               "password: p, protocol: origin, obfs: plain}\n";
    }

    // Loads a profile with an http and a file provider of both kinds. The first downloads happen
    // during this PUT, so replies set on the origin afterwards only affect later refreshes. A
    // failed assertion leaves this helper only; the calling test goes on.
    void loadProfile() {
        writeFile(home_ / "profiles/sub.yaml",
                  "proxies:\n  - {name: own, type: http, server: 127.0.0.1, port: " +
                      std::to_string(closed_) +
                      "}\n"
                      "proxy-providers:\n"
                      "  sub:\n    type: http\n    url: " +
                      origin_.url("/sub.yaml") +
                      "\n    path: ./providers/sub.yaml\n"
                      "    health-check: {enable: true, url: '" +
                      origin_.url("/204") +
                      "', interval: 0}\n"
                      "  local: {type: file, path: providers/local.yaml}\n"
                      "rule-providers:\n"
                      "  blocked: {type: http, behavior: domain, format: text, url: '" +
                      origin_.url("/blocked.txt") +
                      "', path: rules/blocked.txt}\n"
                      "  lan: {type: file, behavior: ipcidr, path: lan.yaml}\n"
                      "proxy-groups:\n"
                      "  - {name: Proxy, type: select, proxies: [own], use: [sub, local]}\n"
                      "  - {name: Auto, type: url-test, use: [sub]}\n"
                      "rules:\n  - RULE-SET,blocked,REJECT\n  - RULE-SET,lan,DIRECT\n"
                      "  - MATCH,Proxy\n");
        const auto reply = call("PUT", "/configs", R"({"path": "profiles/sub.yaml"})");
        ASSERT_EQ(reply.status, 204) << reply.body;
    }

    ApiResponse call(std::string method, std::string target, std::string body = {}) {
        return testing_support::callHandler(*handler_, ioc_, std::move(method), std::move(target),
                                            std::move(body));
    }

    // The status check is an EXPECT because gtest's ASSERT macros need a function that returns
    // void. A body that is not JSON makes the parse throw, which fails the test.
    Json get(const std::string& target) {
        const auto reply = call("GET", target);
        EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
        return Json::parse(reply.body);
    }

    // Keeps the order of the reply, so comparing the result checks the order of the proxies as
    // well as their names.
    static std::vector<std::string> names(const Json& proxies) {
        std::vector<std::string> out;
        for (const auto& p : proxies)
            out.push_back(p.at("name").get<std::string>());
        return out;
    }

    // Members are destroyed from the last to the first: the handler and the engine go before the
    // home directory, the origin and the io_context they work with.
    boost::asio::io_context ioc_;
    ScriptedOrigin origin_;
    TempDir home_;
    std::uint16_t closed_ = 0;
    std::shared_ptr<EngineApi> engine_;
    std::unique_ptr<ApiHandler> handler_;
};

TEST_F(ProviderEndpoints, ListProvidersAsTheClashApiSpellsThem) {
    loadProfile();
    const Json all = get("/providers/proxies");
    const Json& providers = all.at("providers");
    std::vector<std::string> keys;
    for (const auto& [key, value] : providers.items())
        keys.push_back(key);
    // The order counts: the built-in provider, then the others as the profile lists them. Sorted
    // keys would put "local" before "sub".
    EXPECT_EQ(keys, (std::vector<std::string>{"default", "sub", "local"}));

    const Json& own = providers.at("default");
    EXPECT_EQ(own.at("type"), "Proxy");
    EXPECT_EQ(own.at("vehicleType"), "Compatible");
    // The profile's own proxies and the built-in ones belong here; those that came from a provider
    // must not show up a second time.
    EXPECT_EQ(names(own.at("proxies")), (std::vector<std::string>{"DIRECT", "REJECT", "own"}));
    // This provider has no download behind it, so the key has to be absent, not empty or null.
    EXPECT_FALSE(own.contains("updatedAt"));

    const Json& sub = providers.at("sub");
    EXPECT_EQ(sub.at("name"), "sub");
    EXPECT_EQ(sub.at("type"), "Proxy");
    EXPECT_EQ(sub.at("vehicleType"), "HTTP");
    ASSERT_EQ(sub.at("proxies").size(), 2u);
    // Comparing the whole object also rejects extra keys. The history is empty because no delay
    // has been measured yet.
    EXPECT_EQ(sub.at("proxies")[0],
              (Json{{"name", "a1"}, {"type", "Http"}, {"udp", false}, {"history", Json::array()}}));
    EXPECT_EQ(sub.at("proxies")[1].at("type"), "ShadowsocksR");
    ASSERT_TRUE(sub.at("updatedAt").is_string());
    // The date takes 10 characters, the T one, the time with milliseconds 12 and the Z one: 24 in
    // all.
    EXPECT_EQ(sub.at("updatedAt").get<std::string>().size(), 24u);  // 2024-05-01T08:30:00.000Z
    EXPECT_EQ(providers.at("local").at("vehicleType"), "File");
    EXPECT_EQ(names(providers.at("local").at("proxies")), std::vector<std::string>{"l1"});
    // The single record has to equal the entry in the list. No refresh runs between the two
    // requests, so even updatedAt agrees.
    EXPECT_EQ(get("/providers/proxies/sub"), sub);

    const Json rules = get("/providers/rules").at("providers");
    // The time cannot be known beforehand, so it is copied from the reply itself: this checks that
    // the key is there, and every other field by value.
    EXPECT_EQ(rules.at("blocked"), (Json{{"behavior", "Domain"},
                                         {"name", "blocked"},
                                         {"ruleCount", 2},
                                         {"type", "Rule"},
                                         {"updatedAt", rules.at("blocked").at("updatedAt")},
                                         {"vehicleType", "HTTP"}}));
    EXPECT_EQ(rules.at("lan").at("behavior"), "IPCIDR");
    EXPECT_EQ(rules.at("lan").at("vehicleType"), "File");
    EXPECT_EQ(rules.at("lan").at("ruleCount"), 2);
}

TEST_F(ProviderEndpoints, ProviderBackedGroupsAreListedWithTheirProxies) {
    loadProfile();
    const Json listing = get("/proxies").at("proxies");
    // The group's own proxies come first, then the providers in the order of `use`: own, then a1
    // and old from sub, then l1 from local.
    EXPECT_EQ(listing.at("Proxy").at("all"), (Json{"own", "a1", "old", "l1"}));
    EXPECT_EQ(listing.at("Auto").at("all"), (Json{"a1", "old"}));
    EXPECT_EQ(listing.at("Auto").at("type"), "URLTest");
    // The client finds a member's kind and delays through GLOBAL, so every proxy is named there.
    const Json global = listing.at("GLOBAL").at("all");
    for (const char* name : {"own", "a1", "old", "l1", "Proxy", "Auto"})
        EXPECT_NE(std::find(global.begin(), global.end(), name), global.end()) << name;
    EXPECT_EQ(listing.at("a1").at("type"), "Http");
    EXPECT_EQ(listing.at("old").at("type"), "ShadowsocksR");
}

TEST_F(ProviderEndpoints, RefreshesAndHealthChecksAnswerAsClashDoes) {
    loadProfile();
    // The load made the first download, so the refresh below has to bring the count to exactly 2.
    ASSERT_EQ(origin_.hits("/sub.yaml"), 1);
    EXPECT_EQ(call("PUT", "/providers/proxies/sub").status, 204);
    EXPECT_EQ(origin_.hits("/sub.yaml"), 2);

    ScriptedOrigin::Reply refused;
    refused.status = 403;
    origin_.set("/sub.yaml", refused);
    const auto failed = call("PUT", "/providers/proxies/sub");
    EXPECT_EQ(failed.status, 503);
    // The reason for the failed download is passed on as the message, and nothing else is in the
    // body.
    EXPECT_EQ(Json::parse(failed.body), (Json{{"message", "HTTP 403"}}));
    origin_.set("/blocked.txt", refused);
    EXPECT_EQ(call("PUT", "/providers/rules/blocked").status, 503);
    EXPECT_EQ(call("PUT", "/providers/rules/lan").status, 204);  // a file: read again

    // The built-in provider has nothing to download, yet a refresh of it succeeds; only unknown
    // names give 404.
    EXPECT_EQ(call("PUT", "/providers/proxies/default").status, 204);
    EXPECT_EQ(call("PUT", "/providers/proxies/nope").status, 404);
    EXPECT_EQ(call("PUT", "/providers/rules/nope").status, 404);
    EXPECT_EQ(call("GET", "/providers/proxies/nope").status, 404);
    EXPECT_EQ(call("GET", "/providers/proxies/nope/healthcheck").status, 404);
    // A known path with the wrong method is a 405, kept apart from the 404 of an unknown name.
    EXPECT_EQ(call("DELETE", "/providers/proxies/sub").status, 405);
    EXPECT_EQ(call("POST", "/providers/rules").status, 405);

    // The check ends when every proxy is measured: the proxies behind a closed port and the
    // kind the core does not build both fail.
    EXPECT_EQ(call("GET", "/providers/proxies/sub/healthcheck").status, 204);
    const Json sub = get("/providers/proxies/sub");
    for (const auto& p : sub.at("proxies")) {
        // Exactly one entry per proxy: the check just made is the first measurement, and a delay
        // of 0 records its failure.
        ASSERT_EQ(p.at("history").size(), 1u) << p.dump();
        EXPECT_EQ(p.at("history")[0].at("delay"), 0) << p.dump();
    }
    EXPECT_EQ(call("GET", "/providers/proxies/default/healthcheck").status, 204);
    // The proxy 'own' belongs to the default provider, so checking that provider is what gives it
    // its first entry.
    EXPECT_EQ(get("/proxies/own").at("history").size(), 1u);
}

TEST_F(ProviderEndpoints, ADelayTestOfAnUnsupportedKindSaysWhy) {
    loadProfile();
    const auto reply = call("GET", "/proxies/old/delay?timeout=2000&url=" + origin_.url("/204"));
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(Json::parse(reply.body),
              (Json{{"message", "proxy 'old': type 'ssr' is not supported"}}));
    // The failed test is also kept in the history, as a delay of 0.
    EXPECT_EQ(get("/proxies/old").at("history").at(0).at("delay"), 0);
}

TEST_F(ProviderEndpoints, PutConfigsDoesNotWaitLongForAServerThatNeverAnswers) {
    ScriptedOrigin::Reply silent;
    silent.mode = ScriptedOrigin::Mode::Silent;
    // This has to be set before the load, since the load starts the download that will hang.
    origin_.set("/sub.yaml", silent);
    const auto start = std::chrono::steady_clock::now();
    loadProfile();
    // Well under the download's own bound: the reply is not held for the whole download.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    // Auto draws on sub alone and is left empty, while Proxy still offers its own proxy and the
    // one from the local file. The profile is therefore in use before the download has ended.
    EXPECT_EQ(get("/proxies").at("proxies").at("Auto").at("all"), Json::array());
    EXPECT_EQ(get("/proxies").at("proxies").at("Proxy").at("all"), (Json{"own", "l1"}));
}

}  // namespace
