/*
 * Calls an ApiHandler with a method, a target and a body, then checks the reply's status and JSON
 * and what the fake engine recorded. Test and handler share one FakeEngine: a test can script it
 * beforehand (refusePatch, snapshot) and read its records afterwards (patches, loadedProfiles,
 * delayCalls), which is how it tells a request refused early from one the engine saw. The profile
 * tests rely on real files below a home directory made for each test. Within a test the order of
 * calls matters, because earlier requests change the engine's state.
 */
#include "controller/api_handler.h"
#include "handler_call.h"

#include "fake_engine.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include <fstream>

namespace clash::controller {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ApiHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep test processes that run at the same time out of
        // each other's directory.
        home_ = fs::temp_directory_path() /
                ("orvane-api-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that was killed skips TearDown, and process ids come round again, so an old
        // directory of this name may still exist.
        fs::remove_all(home_);
        fs::create_directories(home_ / "profiles");
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before a request can read it.
        std::ofstream(home_ / "profiles" / "good.yaml") << "proxies: []\n";
        // The bracket is left open, so this is not valid YAML, while the path itself is as
        // acceptable as that of good.yaml.
        std::ofstream(home_ / "profiles" / "broken.yaml") << "proxies: [\n";
        engine_->setHomeDir(home_);
    }
    void TearDown() override { fs::remove_all(home_); }

    // Hands back the finished reply, so the engine's records can be checked on the next line. The
    // same handler, engine and io_context serve each call of a test.
    ApiResponse call(std::string method, std::string target, std::string body = {}) {
        return testing_support::callHandler(handler_, ioc_, std::move(method), std::move(target),
                                            std::move(body));
    }
    // Throws if the text is not JSON, so it must not be used on an empty 204 reply. This json type
    // sorts object keys; a test that cares about key order has to compare the raw text or parse
    // with ordered_json.
    json body(const ApiResponse& r) { return json::parse(r.body); }

    // Declaration order matters: engine_ is built from ioc_ and handler_ from engine_, and
    // destruction runs the other way round.
    boost::asio::io_context ioc_;
    std::shared_ptr<testing::FakeEngine> engine_ = std::make_shared<testing::FakeEngine>(ioc_);
    ApiHandler handler_{engine_};
    fs::path home_;
};

TEST_F(ApiHandlerTest, HelloAndVersion) {
    EXPECT_EQ(call("GET", "/").status, 200);
    const auto v = call("GET", "/version");
    EXPECT_EQ(v.status, 200);
    EXPECT_EQ(body(v)["version"], "orvane-core 1.0.0");
    EXPECT_EQ(call("POST", "/version").status, 405);
    EXPECT_EQ(call("GET", "/nothing-here").status, 404);
    // "%ZZ" is not a percent escape, as Z is no hex digit. The target counts as malformed (400),
    // not as an unknown proxy (404).
    EXPECT_EQ(call("GET", "/proxies/%ZZ").status, 400);
}

TEST_F(ApiHandlerTest, PatchConfigsAppliesOnlyGivenKeys) {
    const auto r =
        call("PATCH", "/configs",
             R"({"mixed-port":7891,"redir-port":null,"tproxy-port":null,"allow-lan":null,)"
             R"("mode":"global","log-level":null,"ipv6":null,"tun":null})");
    EXPECT_EQ(r.status, 204);
    EXPECT_TRUE(r.body.empty());
    // Reading the settings back shows both halves: the given keys changed, and the keys sent as
    // null kept their earlier values.
    const auto c = body(call("GET", "/configs"));
    EXPECT_EQ(c["mixed-port"], 7891);
    EXPECT_EQ(c["mode"], "Global");
    EXPECT_EQ(c["log-level"], "info");
    EXPECT_EQ(c["tun"]["enable"], false);
}

// There are two sources of refusal: the body's own content, which stops the request before the
// engine, and the engine itself, whose text must come back unchanged as the message.
TEST_F(ApiHandlerTest, PatchConfigsRefusals) {
    auto r = call("PATCH", "/configs", R"({"mode":"sideways"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(body(r)["message"].get<std::string>().find("sideways"), std::string::npos);
    EXPECT_TRUE(engine_->patches.empty()) << "a refused body must not reach the engine";

    engine_->refusePatch = "mixed-port 7890: address already in use";
    r = call("PATCH", "/configs", R"({"mixed-port":7890})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(body(r)["message"], "mixed-port 7890: address already in use");
}

TEST_F(ApiHandlerTest, PutConfigsLoadsProfilesInsideHomeOnly) {
    auto r = call("PUT", "/configs?force=false",
                  json{{"path", (home_ / "profiles/good.yaml").string()}}.dump());
    EXPECT_EQ(r.status, 204);
    ASSERT_EQ(engine_->loadedProfiles.size(), 1u);
    // The engine receives the canonical path, with links resolved. Comparing with the plain path
    // would fail wherever the temporary directory is itself reached through a link.
    EXPECT_EQ(engine_->loadedProfiles[0], fs::canonical(home_ / "profiles/good.yaml"));

    r = call("PUT", "/configs?force=false",
             json{{"path", (home_ / "profiles/broken.yaml").string()}}.dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(body(r)["message"].get<std::string>().find("unknown member"), std::string::npos);
}

TEST_F(ApiHandlerTest, PutConfigsRefusesPathsOutsideHome) {
    // Lies beside the home, not in it: a home /tmp/h gives /tmp/h-outside.yaml. The file exists
    // and holds the same text as good.yaml, so only its location can be the reason for a refusal.
    const auto outside = home_.parent_path() / (home_.filename().string() + "-outside.yaml");
    std::ofstream(outside) << "proxies: []\n";
    // The link's own path is inside the home, so comparing path text is not enough; the target has
    // to be resolved first.
    fs::create_symlink(outside, home_ / "profiles" / "link.yaml");
    fs::create_directories(home_.string() + "-sibling");
    std::ofstream(home_.string() + "-sibling/p.yaml") << "proxies: []\n";

    const std::vector<std::string> refused = {
        outside.string(),
        (home_ / "profiles/../../" / outside.filename()).string(),
        (home_ / "profiles/link.yaml").string(),  // a link leading out
        home_.string() + "-sibling/p.yaml",       // shares the home's name as a prefix
        "/etc/passwd",
        home_.string(),                 // the home directory itself
        (home_ / "profiles").string(),  // a directory
        (home_ / "profiles/missing.yaml").string(),
        "",
    };
    for (const auto& path : refused) {
        const auto r = call("PUT", "/configs?force=false", json{{"path", path}}.dump());
        EXPECT_EQ(r.status, 400) << path;
        EXPECT_TRUE(body(r).contains("message")) << path;
    }
    // Not one of the paths above got as far as a load.
    EXPECT_TRUE(engine_->loadedProfiles.empty());
    EXPECT_EQ(call("PUT", "/configs", R"({"path":5})").status, 400);
    EXPECT_EQ(call("PUT", "/configs", "not json").status, 400);
    EXPECT_EQ(call("PUT", "/configs", R"({"payload":"x"})").status, 400);
    // TearDown removes only home_, so what was made beside it is removed here. A failed EXPECT
    // does not leave the test, so these lines still run after one.
    fs::remove(outside);
    fs::remove_all(home_.string() + "-sibling");
}

TEST_F(ApiHandlerTest, RelativePathIsTakenFromHome) {
    // The process's working directory has no part in this: the file exists below home_, and that
    // is where the path must lead.
    EXPECT_EQ(call("PUT", "/configs", R"({"path":"profiles/good.yaml"})").status, 204);
}

TEST_F(ApiHandlerTest, ProxiesAndPercentEncodedNames) {
    // ordered_json keeps the keys as they stand in the text; plain json would sort them and hide a
    // wrong order.
    const auto all = nlohmann::ordered_json::parse(call("GET", "/proxies").body);
    std::vector<std::string> order;
    for (const auto& [k, v] : all["proxies"].items())
        order.push_back(k);
    EXPECT_EQ(order, (std::vector<std::string>{"DIRECT", "REJECT", "HK 01", "日本 02", "a/b",
                                               "Proxy", "Auto", "GLOBAL"}));
    EXPECT_EQ(all["proxies"]["Auto"]["type"], "URLTest");

    // The escapes are the UTF-8 bytes of the name: E6 97 A5 is 日, E6 9C AC is 本 and 20 is the
    // space before "02".
    auto r = call("GET", "/proxies/%E6%97%A5%E6%9C%AC%2002");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body(r)["name"], "日本 02");
    EXPECT_EQ(call("GET", "/proxies/a/b").status, 200);    // sent unescaped
    EXPECT_EQ(call("GET", "/proxies/a%2Fb").status, 200);  // sent escaped
    r = call("GET", "/proxies/nobody");
    EXPECT_EQ(r.status, 404);
    EXPECT_TRUE(body(r).contains("message"));
}

TEST_F(ApiHandlerTest, SelectProxy) {
    EXPECT_EQ(call("PUT", "/proxies/Proxy", R"({"name":"日本 02"})").status, 204);
    EXPECT_EQ(body(call("GET", "/proxies/Proxy"))["now"], "日本 02");
    EXPECT_EQ(call("PUT", "/proxies/Nope", R"({"name":"HK 01"})").status, 404);
    // Auto is of type URLTest, so it exists but takes no manual choice: 400, where an unknown
    // group gives 404.
    EXPECT_EQ(call("PUT", "/proxies/Auto", R"({"name":"HK 01"})").status, 400);
    EXPECT_EQ(call("PUT", "/proxies/Proxy", R"({"name":"Nope"})").status, 400);
    EXPECT_EQ(call("PUT", "/proxies/Proxy", R"({"name":null})").status, 400);
    EXPECT_EQ(call("PUT", "/proxies/Proxy", R"(["HK 01"])").status, 400);
    // The refused requests in between must leave the first selection in place.
    EXPECT_EQ(body(call("GET", "/proxies/Proxy"))["now"], "日本 02");
}

TEST_F(ApiHandlerTest, DelayOutcomes) {
    auto r =
        call("GET",
             "/proxies/HK%2001/delay?timeout=2900&url=http%3A%2F%2Fwww.gstatic.com%2Fgenerate_204");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body(r)["delay"], 42);
    ASSERT_EQ(engine_->delayCalls.size(), 1u);
    // The url arrives decoded: %3A and %2F have become ":" and "/".
    EXPECT_EQ(engine_->delayCalls[0].url, "http://www.gstatic.com/generate_204");
    EXPECT_EQ(engine_->delayCalls[0].timeout, std::chrono::milliseconds(2900));
    // The successful measurement now shows up in the proxy's own history.
    EXPECT_EQ(body(call("GET", "/proxies/HK%2001"))["history"].size(), 1u);

    r = call("GET", "/proxies/%E6%97%A5%E6%9C%AC%2002/delay?timeout=50&url=http://x.test/");
    EXPECT_EQ(r.status, 504);
    EXPECT_EQ(body(r)["message"], "Timeout");

    // The name itself contains a slash, so only the last segment may be taken as the action: "a/b"
    // and "delay". A failure other than a time-out gives 503, not 504.
    r = call("GET", "/proxies/a/b/delay?timeout=2000&url=http://x.test/");
    EXPECT_EQ(r.status, 503);

    EXPECT_EQ(call("GET", "/proxies/nobody/delay?timeout=100&url=http://x.test/").status, 404);
}

TEST_F(ApiHandlerTest, GroupDelayAnswersEveryMemberInTheGroupsOrder) {
    const auto r = call("GET", "/group/Proxy/delay?timeout=50&url=http%3A%2F%2Fx.test%2F");
    ASSERT_EQ(r.status, 200);
    // The members in the group's order, failures (a time-out, an error) as 0.
    EXPECT_EQ(r.body, R"({"HK 01":42,"日本 02":0,"a/b":0,"DIRECT":42})");
    // One measurement for each of the four members, made with the request's url and timeout.
    ASSERT_EQ(engine_->delayCalls.size(), 4u);
    EXPECT_EQ(engine_->delayCalls[0].url, "http://x.test/");
    EXPECT_EQ(engine_->delayCalls[0].timeout, std::chrono::milliseconds(50));

    EXPECT_EQ(call("GET", "/group/nobody/delay?timeout=50&url=http://x.test/").status, 404);
    EXPECT_EQ(call("GET", "/group/HK%2001/delay?timeout=50&url=http://x.test/").status, 400)
        << "a proxy is not a group";
    EXPECT_EQ(call("POST", "/group/Proxy/delay?timeout=50&url=http://x.test/").status, 405);
    EXPECT_EQ(call("GET", "/group/Proxy/delay?timeout=0&url=http://x.test/").status, 400);
    EXPECT_EQ(call("GET", "/group/Proxy/delay?timeout=50&url=ftp://x.test/").status, 400);
}

TEST_F(ApiHandlerTest, DelayRefusesBadParameters) {
    // HK 01 answers when its parameters are good, as DelayOutcomes shows, so each 400 here comes
    // from the one parameter that is missing or wrong.
    for (const char* target : {"/proxies/HK%2001/delay?url=http://x.test/",
                               "/proxies/HK%2001/delay?timeout=abc&url=http://x.test/",
                               "/proxies/HK%2001/delay?timeout=0&url=http://x.test/",
                               "/proxies/HK%2001/delay?timeout=-5&url=http://x.test/",
                               "/proxies/HK%2001/delay?timeout=999999999&url=http://x.test/",
                               "/proxies/HK%2001/delay?timeout=100",
                               "/proxies/HK%2001/delay?timeout=100&url=file:///etc/passwd"}) {
        EXPECT_EQ(call("GET", target).status, 400) << target;
    }
    EXPECT_TRUE(engine_->delayCalls.empty());
}

TEST_F(ApiHandlerTest, Connections) {
    ConnectionInfo a;
    a.id = "id-1";
    ConnectionInfo b;
    b.id = "id-2";
    engine_->snapshot.connections = {a, b};
    engine_->snapshot.uploadTotal = 100;
    auto s = body(call("GET", "/connections"));
    EXPECT_EQ(s["uploadTotal"], 100);
    EXPECT_EQ(s["connections"].size(), 2u);
    EXPECT_EQ(call("DELETE", "/connections/id-1").status, 204);
    // The first DELETE took id-1 out of the engine's snapshot, so the same id is now unknown.
    EXPECT_EQ(call("DELETE", "/connections/id-1").status, 404);
    EXPECT_EQ(body(call("GET", "/connections"))["connections"].size(), 1u);
    EXPECT_EQ(call("DELETE", "/connections").status, 204);
    // Exactly one: the two requests that named an id did not count as closing everything.
    EXPECT_EQ(engine_->closeAllCalls, 1);
    EXPECT_EQ(call("POST", "/connections").status, 405);
}

}  // namespace
}  // namespace clash::controller
