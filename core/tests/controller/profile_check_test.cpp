/*
 * Checks profile validation at two levels: directly on YAML text, and through POST /configs/check
 * on files in a temporary home directory. The text tests look at the verdict, the message and the
 * counts. The endpoint tests drive a real ApiHandler over a FakeEngine, whose record of loaded
 * profiles shows that checking a file does not load it.
 */
#include "controller/profile_check.h"
#include "controller/api_handler.h"

#include "fake_engine.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include <fstream>

namespace clash::controller {
namespace {

namespace fs = std::filesystem;

constexpr const char* kGood =
    "proxies:\n"
    "  - {name: ss1, type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, "
    "password: x}\n"
    "proxy-groups:\n"
    "  - {name: Proxy, type: select, proxies: [ss1, DIRECT]}\n"
    "rules:\n"
    "  - MATCH,Proxy\n";

struct Row {
    const char* name;
    std::string text;
    bool valid;
    // Text the message must contain. An empty string is found in any message, so such a row tests
    // the verdict alone.
    const char* messagePart;
};

class ProfileCheckText : public ::testing::TestWithParam<Row> {};

TEST_P(ProfileCheckText, AnswersWhetherItWouldLoad) {
    const Row& row = GetParam();
    const ProfileCheck check = checkProfileText(row.text);
    EXPECT_EQ(check.valid, row.valid) << check.message;
    EXPECT_NE(check.message.find(row.messagePart), std::string::npos) << check.message;
}

// The truncated row keeps 60 characters of kGood, which end just after "port: " inside the first
// proxy's open brace, so the YAML itself is broken. The unknownMember row is sound YAML that fails
// on its meaning, and its message must name the missing member.
INSTANTIATE_TEST_SUITE_P(
    Profiles, ProfileCheckText,
    ::testing::Values(
        Row{"good", kGood, true, ""},
        Row{"groupsOnly", "proxy-groups:\n  - {name: G, type: select, proxies: [DIRECT]}\n", true,
            ""},
        Row{"html", "<!DOCTYPE html><html><body>login</body></html>", false, "mapping"},
        Row{"empty", "", false, "mapping"},
        Row{"truncated", std::string(kGood).substr(0, 60), false, ""},
        Row{"unknownMember", "proxy-groups:\n  - {name: G, type: select, proxies: [nowhere]}\n",
            false, "nowhere"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProfileCheckText, CountsWhatTheProfileHolds) {
    const ProfileCheck check = checkProfileText(kGood);
    ASSERT_TRUE(check.valid) << check.message;
    EXPECT_EQ(check.proxies, 1u);
    EXPECT_EQ(check.groups, 1u);
    EXPECT_EQ(check.rules, 1u);
    EXPECT_TRUE(check.message.empty());
}

class ProfileCheckEndpoint : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep test processes running side by side out of each
        // other's directories.
        home_ = fs::temp_directory_path() /
                ("orvane-check-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home_);
        fs::create_directories(home_ / "profiles");
        std::ofstream(home_ / "profiles" / "good.yaml") << kGood;
        std::ofstream(home_ / "profiles" / "page.yaml") << "<html>403</html>";
        engine_->setHomeDir(home_);
    }
    void TearDown() override { fs::remove_all(home_); }

    ApiResponse call(std::string method, std::string target, std::string body = {}) {
        std::optional<ApiResponse> out;
        boost::asio::co_spawn(
            ioc_, handler_.handle({std::move(method), std::move(target), std::move(body)}),
            [&](std::exception_ptr, ApiResponse r) { out = std::move(r); });
        // run() leaves the context stopped once its work is done. Without restart(), a second
        // call() in the same test would return before handling anything.
        ioc_.restart();
        ioc_.run();
        return *out;
    }

    // Declared first because the engine holds a reference to it; members are destroyed in reverse
    // order, so it goes last.
    boost::asio::io_context ioc_;
    std::shared_ptr<testing::FakeEngine> engine_ = std::make_shared<testing::FakeEngine>(ioc_);
    ApiHandler handler_{engine_};
    fs::path home_;
};

TEST_F(ProfileCheckEndpoint, AnswersForFilesInsideTheHomeDirectoryOnly) {
    auto r = call("POST", "/configs/check", R"({"path":"profiles/good.yaml"})");
    ASSERT_EQ(r.status, 200);
    auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j["valid"], true);
    EXPECT_EQ(j["proxies"], 1);
    EXPECT_EQ(j["groups"], 1);

    // An absolute path is accepted as long as it lies inside the home directory. A profile that
    // fails the check is still a successful request: status 200 with valid set to false.
    r = call("POST", "/configs/check",
             nlohmann::json{{"path", (home_ / "profiles" / "page.yaml").string()}}.dump());
    ASSERT_EQ(r.status, 200);
    j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j["valid"], false);
    EXPECT_FALSE(j["message"].get<std::string>().empty());

    // These requests get no verdict at all: a path that leaves the home directory, a missing file
    // and a body that is not JSON.
    EXPECT_EQ(call("POST", "/configs/check", R"({"path":"../../etc/passwd"})").status, 400);
    EXPECT_EQ(call("POST", "/configs/check", R"({"path":"profiles/none.yaml"})").status, 400);
    EXPECT_EQ(call("POST", "/configs/check", "not json").status, 400);
    EXPECT_EQ(call("GET", "/configs/check").status, 405);
    EXPECT_TRUE(engine_->loadedProfiles.empty()) << "a check never loads";
}

}  // namespace
}  // namespace clash::controller
