/*
 * Exercises loadConfig, which reads a file, and parseConfig, which takes an already parsed
 * document and a base folder. The first tests check the values that good input gives: a file that
 * sets many options, the file named by DEVSERVICE_CONFIG_FILE, and an empty object. The others
 * check refusals, which must arrive as ConfigError. A table of bad documents goes row by row
 * through one parameterized test that looks in the message for the text the row expects.
 */
#include "config.hpp"

#include <gtest/gtest.h>

namespace orvane::devservice {
namespace {

namespace fs = std::filesystem;
// DEVSERVICE_TEST_DATA must be defined by the build as a string. It may be a relative path, which
// is why the first test makes it absolute before comparing.
const fs::path dataDir = DEVSERVICE_TEST_DATA;

TEST(Config, FullFileIsReadWithPathsAgainstItsFolder) {
    const ServiceConfig c = loadConfig(dataDir / "full_config.json");
    EXPECT_EQ(c.listenAddress, "127.0.0.1");
    // Zero is accepted while the table below has -1 refused, so 0 is the low end of the range for
    // the listening port. A node's port differs: there 0 is refused.
    EXPECT_EQ(c.port, 0);
    EXPECT_EQ(c.publicUrl, "http://localhost:9999/");
    // Paths compare element by element, without looking at the disk, so the expected value has to
    // be absolute and normalized just like the loaded one.
    EXPECT_EQ(c.dataDir, (fs::absolute(dataDir) / "state").lexically_normal());
    EXPECT_EQ(c.mmdbFile, fs::path("/srv/geo/Country.mmdb"));
    EXPECT_EQ(c.release["tag_name"], "v2.3.4");
    EXPECT_EQ(c.cloud["message"], "维护通知");
    // The key must be present and hold null: `c` is const, so operator[] cannot add a missing key
    // here.
    EXPECT_TRUE(c.cloud["updateVersion"].is_null());
    EXPECT_EQ(c.plan["name"], "年付套餐");
    EXPECT_EQ(c.traffic.total, 3);
    EXPECT_EQ(c.traffic.expireDays, 30);
    EXPECT_EQ(c.subscriptionName, "My Sub");
    EXPECT_EQ(c.updateIntervalHours, 12);
    ASSERT_EQ(c.nodes.size(), 2u);
    EXPECT_EQ(c.nodes[0]["name"], "ss-local");
    // Keys keep their written order, so the profile lists name, type, server, port first.
    EXPECT_EQ(c.nodes[0].begin().key(), "name");
    // Comparing the whole vector checks the order and number of rules as well as their text.
    EXPECT_EQ(c.rules,
              (std::vector<std::string>{"DOMAIN-SUFFIX,example.com,DIRECT", "MATCH,Proxy"}));
    EXPECT_EQ(c.security.pbkdf2Iterations, 150000);
    EXPECT_EQ(c.security.maxFailedLogins, 3);
    EXPECT_EQ(c.security.failedLoginWindow, std::chrono::seconds(120));
    EXPECT_EQ(c.security.sessionLifetime, std::chrono::seconds(7 * 86400));
    EXPECT_EQ(c.limits.headerLimit, 4096u);
    EXPECT_EQ(c.limits.bodyLimit, 2048u);
    EXPECT_EQ(c.limits.requestTimeout, std::chrono::milliseconds(500));
    EXPECT_EQ(c.limits.maxConnections, 9);
}

TEST(Config, RepositoryConfigLoads) {
    const ServiceConfig c = loadConfig(DEVSERVICE_CONFIG_FILE);
    EXPECT_EQ(c.listenAddress, "127.0.0.1");
    EXPECT_EQ(c.port, 18080);
    EXPECT_TRUE(c.dataDir.is_absolute());
    EXPECT_TRUE(c.mmdbFile.is_absolute());
    EXPECT_TRUE(c.mmdbFile.string().ends_with("geolite2-country.mmdb"));
    // A lower bound lets the configured count be raised without touching this test, while a value
    // under 100000 fails.
    EXPECT_GE(c.security.pbkdf2Iterations, 100000);
    EXPECT_EQ(c.rules, std::vector<std::string>{"MATCH,Proxy"});
}

TEST(Config, EmptyObjectGivesWorkingDefaults) {
    // The document sets nothing, so each value checked below has to come from the defaults.
    const ServiceConfig c = parseConfig(Json::object(), "/base");
    EXPECT_EQ(c.port, 18080);
    EXPECT_FALSE(c.dataDir.empty());
    EXPECT_FALSE(c.mmdbFile.empty());
    EXPECT_EQ(c.release["tag_name"], "v1.0.1");
    EXPECT_TRUE(c.nodes.empty());
    EXPECT_TRUE(c.plan.contains("prices"));
    EXPECT_GE(c.security.pbkdf2Iterations, 100000);
}

TEST(Config, FileErrorsAreClear) {
    EXPECT_THROW(loadConfig(dataDir / "no-such-file.json"), ConfigError);
    // EXPECT_THROW would check only the type; the message needs a catch block. FAIL() ends the
    // test if loading succeeds, and an exception of another type, such as the JSON library's own,
    // escapes the handler and fails the test too.
    try {
        loadConfig(dataDir / "broken.json");
        FAIL() << "broken JSON accepted";
    } catch (const ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find("not valid JSON"), std::string::npos) << e.what();
    }
}

// Both members point to string literals, so the copies GoogleTest makes of a row stay valid.
struct BadConfig {
    const char* json;
    const char* mentions;  // the message names the offending setting
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// BadConfig. Without it a failing row would be shown as raw bytes instead of its JSON.
void PrintTo(const BadConfig& c, std::ostream* os) {
    *os << c.json;
}

class ConfigRejects : public ::testing::TestWithParam<BadConfig> {};

TEST_P(ConfigRejects, WithTheSettingNamed) {
    // Parsed outside the try block, so a row with a JSON syntax error shows up as an unexpected
    // exception and not as a refusal by parseConfig.
    const Json document = Json::parse(GetParam().json);
    try {
        parseConfig(document, "/base");
        FAIL() << "accepted: " << GetParam().json;
    } catch (const ConfigError& e) {
        // A substring search, so a row may give just a prefix: `'plan.` matches whichever plan
        // setting is reported first.
        EXPECT_NE(std::string(e.what()).find(GetParam().mentions), std::string::npos) << e.what();
    }
}

// List positions in the expected names count from 0: with two nodes called "a", the second is the
// one reported, as nodes[1]. The port 18446744073709551615 is 2^64 - 1, which would turn into -1
// or 65535 if narrowed before the range check; the row makes sure that such a number is still
// refused under its setting's name.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigRejects,
    ::testing::Values(
        BadConfig{R"([1, 2])", "JSON object"}, BadConfig{R"({"prot": 1})", "'prot'"},
        BadConfig{R"({"port": 65536})", "'port'"}, BadConfig{R"({"port": -1})", "'port'"},
        BadConfig{R"({"port": "80"})", "'port'"},
        BadConfig{R"({"port": 18446744073709551615})", "'port'"},
        BadConfig{R"({"listen": ""})", "'listen'"},
        BadConfig{R"({"public_url": "ftp://x/"})", "'public_url'"},
        BadConfig{R"({"data_dir": 5})", "'data_dir'"},
        BadConfig{R"({"release": {"tag_name": ""}})", "'release.tag_name'"},
        BadConfig{R"({"release": []})", "'release'"},
        BadConfig{R"({"cloud": {"baseURL": "http://x/"}})", "'cloud.baseURL'"},
        BadConfig{R"({"cloud": {"code": 0}})", "'cloud.code'"},
        BadConfig{R"({"cloud": {"banners": "x"}})", "'cloud.banners'"},
        BadConfig{R"({"cloud": {"message": 1}})", "'cloud.message'"},
        BadConfig{R"({"plan": {"id": 1}})", "'plan."},
        BadConfig{R"({"traffic": {"total": -1}})", "'traffic.total'"},
        BadConfig{R"({"traffic": {"expire_days": 0}})", "'traffic.expire_days'"},
        BadConfig{R"({"subscription": {"nodes": {}}})", "'subscription.nodes'"},
        BadConfig{R"({"subscription": {"nodes": [{"type": "ss", "server": "h", "port": 1}]}})",
                  "'subscription.nodes[0].name'"},
        BadConfig{
            R"({"subscription": {"nodes": [{"name": "DIRECT", "type": "ss", "server": "h", "port": 1}]}})",
            "'subscription.nodes[0].name'"},
        BadConfig{
            R"({"subscription": {"nodes": [{"name": "a\nb", "type": "ss", "server": "h", "port": 1}]}})",
            "'subscription.nodes[0].name'"},
        BadConfig{
            R"({"subscription": {"nodes": [{"name": "a", "type": "ss", "server": "h", "port": 1},
                                                 {"name": "a", "type": "ss", "server": "h", "port": 2}]}})",
            "'subscription.nodes[1].name'"},
        BadConfig{
            R"({"subscription": {"nodes": [{"name": "a", "type": "ss", "server": "h", "port": 0}]}})",
            "'subscription.nodes[0].port'"},
        BadConfig{R"({"subscription": {"nodes": [{"name": "a", "type": "ss", "server": "h"}]}})",
                  "'subscription.nodes[0].port'"},
        BadConfig{R"({"subscription": {"nodes": [{"name": "a", "server": "h", "port": 1}]}})",
                  "'subscription.nodes[0].type'"},
        BadConfig{R"({"subscription": {"rules": []}})", "'subscription.rules'"},
        BadConfig{R"({"subscription": {"rules": ["MATCH,Proxy", 3]}})", "'subscription.rules[1]'"},
        BadConfig{R"({"subscription": {"update_interval_hours": 0}})",
                  "'subscription.update_interval_hours'"},
        BadConfig{R"({"security": {"pbkdf2_iterations": 1000}})", "'security.pbkdf2_iterations'"},
        BadConfig{R"({"security": {"max_failed_logins": 0}})", "'security.max_failed_logins'"},
        BadConfig{R"({"limits": {"body_limit": 10}})", "'limits.body_limit'"},
        BadConfig{R"({"limits": {"timeout": 10}})", "'limits.timeout'"}));

}  // namespace
}  // namespace orvane::devservice
