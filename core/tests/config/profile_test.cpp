/*
 * Feeds YAML texts through the profile reader and the configuration builder and checks what comes
 * out: outbounds and groups in their order, the compiled rules, or the text of a refusal.
 * buildFrom runs both stages with a test factory for the proxies, and errorOf turns a ConfigError
 * from either stage into a string, in which the table of bad profiles looks for an expected part.
 * The YAML limits, the general settings and the splitting of rule lines are also tested by direct
 * calls, without building a configuration.
 */
#include "config/profile.h"
#include "config/config_error.h"
#include "config/general.h"
#include "config/profile_reader.h"
#include "config/yaml_guard.h"
#include "engine/running_config.h"
#include "test_factory.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <fstream>
#include <sstream>

using namespace clash;

namespace {

std::string readData(const std::string& name) {
    // CONFIG_TEST_DATA comes from the build as a string literal. A file that cannot be opened
    // gives an empty string here, so the failure shows later, in the test's own expectations.
    std::ifstream in(std::string(CONFIG_TEST_DATA) + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

using testing_support::testFactory;

// Through the reader the engine uses.
std::shared_ptr<RunningConfig> buildFrom(const std::string& text) {
    const Profile p = readProfile(text).profile;
    // Each build gets its own DelayBook, so delays from one test cannot reach another.
    return buildRunningConfig(p, std::make_shared<DelayBook>(), nullptr, nullptr, testFactory);
}

std::string errorOf(const std::string& text) {
    try {
        buildFrom(text);
    } catch (const ConfigError& e) {
        // Other exception types pass through and fail the test. A profile that is accepted gives
        // an empty string, in which no expected message is found, so wrongly accepting one fails
        // as well.
        return e.what();
    }
    return "";
}

TEST(Profile, BuildsEveryGroupKindInProfileOrder) {
    const auto rc = buildFrom(readData("good.yaml"));
    std::vector<std::string> names;
    for (const Outbound* o : rc->ordered)
        names.push_back(o->name());
    // The built-in outbounds come first, then the proxies, then the groups, and GLOBAL closes the
    // list.
    EXPECT_EQ(names, (std::vector<std::string>{"DIRECT", "REJECT", "HK 01", "JP 01", "Proxy",
                                               "Auto", "Fall", "Balance", "GLOBAL"}));
    // GLOBAL holds everything listed before it but not itself, which would be a loop.
    EXPECT_EQ(rc->global->memberNames(),
              (std::vector<std::string>{"DIRECT", "REJECT", "HK 01", "JP 01", "Proxy", "Auto",
                                        "Fall", "Balance"}));
    EXPECT_EQ(rc->find("Auto")->typeName(), "URLTest");
    EXPECT_EQ(rc->find("Fall")->typeName(), "Fallback");
    EXPECT_EQ(rc->find("Balance")->typeName(), "LoadBalance");
    EXPECT_EQ(rc->find("Proxy")->typeName(), "Selector");
    // The count and the GeoIP flag depend on the rules in good.yaml; a rule added there has to be
    // counted here too.
    EXPECT_EQ(rc->rules->size(), 9u);
    EXPECT_TRUE(rc->rules->usesGeoIp());
    // spec() belongs to GroupOutbound while find gives the base type, so the cast relies on Auto
    // being a group, as its type name above shows.
    const auto* auto_ = static_cast<const GroupOutbound*>(rc->find("Auto"));
    EXPECT_EQ(auto_->spec().interval, std::chrono::seconds(300));
    EXPECT_EQ(auto_->spec().tolerance, 50);
}

TEST(Profile, IgnoresSectionsItDoesNotServeYet) {
    // dns and tun are read by the engine (TUN mode), not listed as ignored.
    EXPECT_TRUE(parseProfile(loadBoundedYaml(readData("good.yaml"))).ignoredSections.empty());
    // tun stays out of the list even when it is disabled: what counts is that the section is read,
    // not its value.
    const Profile p = parseProfile(loadBoundedYaml("hosts: {a: 1.2.3.4}\ntun: {enable: false}\n"));
    EXPECT_EQ(p.ignoredSections, (std::vector<std::string>{"hosts"}));
}

struct BadCase {
    // Becomes part of the test's name, so it has to be unique in the table and made of letters,
    // digits and underscores, as GoogleTest requires.
    const char* name;
    std::string yaml;
    std::string message;  // a part of the error text
};

class BadProfiles : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadProfiles, AreRefusedWithAClearMessage) {
    const auto& c = GetParam();
    const std::string err = errorOf(c.yaml);
    // A search for a part, not a comparison, so the wording around it may change. The whole text
    // is printed on failure.
    EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
}

// Ends with a line break and leaves the proxies list open, so a case can append a third entry,
// indented by two spaces, or start a new top-level section.
const std::string kProxies = "proxies:\n  - {name: A, type: test}\n  - {name: B, type: test}\n";

// Positions in the messages count from one: in bad_cidr the MATCH line is rule 1 and the faulty
// address, with an octet of 300, is rule 2. A proxy called DIRECT counts as a duplicate because
// the built-in outbound already holds that name. group_loop closes over three groups, G1 to G2 to
// G3 and back to G1, while self_loop needs one. The last two cases are stopped by the limits of
// the YAML loader, before any profile section is read.
INSTANTIATE_TEST_SUITE_P(
    Table, BadProfiles,
    ::testing::Values(
        BadCase{"yaml_error", "proxies: [\n  {name: A", "YAML error"},
        BadCase{"not_a_mapping", "- just\n- a list\n", "not a YAML mapping"},
        BadCase{"missing_name", "proxies:\n  - {type: test}\n", "proxy 1: name"},
        BadCase{"duplicate_name", kProxies + "  - {name: A, type: test}\n",
                "duplicate proxy name 'A'"},
        BadCase{"builtin_name", "proxies:\n  - {name: DIRECT, type: test}\n",
                "duplicate proxy name 'DIRECT'"},
        BadCase{"unknown_member",
                kProxies + "proxy-groups:\n  - {name: G, type: select, proxies: [A, Nope]}\n",
                "proxy group 'G': unknown member 'Nope'"},
        BadCase{"group_loop",
                kProxies + "proxy-groups:\n  - {name: G1, type: select, proxies: [A, G2]}\n"
                           "  - {name: G2, type: select, proxies: [G3]}\n  - {name: G3, type: "
                           "select, proxies: [G1]}\n",
                "loop"},
        BadCase{"self_loop",
                kProxies + "proxy-groups:\n  - {name: G, type: select, proxies: [G]}\n", "loop"},
        BadCase{"unknown_group_type",
                kProxies + "proxy-groups:\n  - {name: G, type: relay9, proxies: [A]}\n",
                "unknown type 'relay9'"},
        BadCase{"url_test_without_url",
                kProxies + "proxy-groups:\n  - {name: G, type: url-test, proxies: [A]}\n",
                "needs a url"},
        BadCase{"empty_group",
                kProxies + "proxy-groups:\n  - {name: G, type: select, proxies: []}\n",
                "non-empty proxies"},
        BadCase{"group_over_unknown_provider",
                kProxies + "proxy-groups:\n  - {name: G, type: select, use: [nowhere]}\n",
                "proxy group 'G': unknown proxy provider 'nowhere'"},
        BadCase{"unknown_strategy",
                kProxies + "proxy-groups:\n  - {name: G, type: load-balance, proxies: [A], "
                           "strategy: sticky}\n",
                "unknown strategy 'sticky'"},
        BadCase{"lazy_not_a_boolean",
                kProxies + "proxy-groups:\n  - {name: G, type: url-test, proxies: [A], url: "
                           "'http://x/', lazy: often}\n",
                "lazy must be true or false"},
        BadCase{"rule_set_without_provider", kProxies + "rules:\n  - RULE-SET,ads,A\n",
                "rule 1 (RULE-SET): unknown rule provider 'ads'"},
        BadCase{"unknown_rule_target", kProxies + "rules:\n  - DOMAIN,a.com,Nowhere\n",
                "rule 1 (DOMAIN): unknown target 'Nowhere'"},
        BadCase{"unknown_rule_type", kProxies + "rules:\n  - MAGIC,a.com,A\n",
                "rule 1 (MAGIC): unsupported rule type"},
        BadCase{"bad_cidr", kProxies + "rules:\n  - MATCH,A\n  - IP-CIDR,300.0.0.0/8,A\n",
                "rule 2 (IP-CIDR)"},
        BadCase{"rule_without_target", "rules:\n  - DOMAIN,a.com\n",
                "expected TYPE,PAYLOAD,TARGET"},
        BadCase{"bad_rule_option", "rules:\n  - IP-CIDR,10.0.0.0/8,DIRECT,sometimes\n",
                "unknown option"},
        BadCase{"deep_nesting", std::string(100, '[') + std::string(100, ']'), "nests deeper"},
        BadCase{"alias_bomb", readData("alias_bomb.yaml"), "too many aliases"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(YamlGuard, RefusesOversizeBeforeParsing) {
    YamlLimits limits;
    limits.maxBytes = 1024;
    // A line of # signs is a valid YAML comment, so size is the one thing that can get this text
    // refused.
    const std::string big(2048, '#');
    try {
        loadBoundedYaml(big, limits);
        // FAIL records the failure and returns from the test; it does not throw, so the handler
        // below cannot swallow it.
        FAIL() << "accepted";
    } catch (const ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find("larger than 1024 bytes"), std::string::npos);
    }
}

TEST(YamlGuard, AliasBombIsRefusedQuickly) {
    const auto start = std::chrono::steady_clock::now();
    // Loads the text directly, so the time measured is that of the guard and the file read,
    // without any building of groups or rules.
    EXPECT_THROW(loadBoundedYaml(readData("alias_bomb.yaml")), ConfigError);
    // A billion nodes would take minutes and gigabytes; the scan stops at the budget.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(YamlGuard, ModestAliasUseIsFine) {
    // Two uses of one anchor stay within the alias budget, and each reads like the mapping it
    // refers to.
    const auto root = loadBoundedYaml("base: &b {type: test}\nx: *b\ny: *b\n");
    EXPECT_EQ(root["y"]["type"].Scalar(), "test");
}

TEST(General, ReadsKeysAndSkipsBadValues) {
    std::vector<std::string> warnings;
    const auto g = parseGeneral(
        YAML::Load("mixed-port: 7890\nallow-lan: true\nmode: global\nlog-level: warning\n"
                   "ipv6: true\ntun: {enable: true}\nredir-port: 99999\nsecret: x\n"),
        warnings);
    EXPECT_EQ(g.mixedPort, 7890);
    EXPECT_TRUE(g.allowLan);
    EXPECT_EQ(g.mode, Mode::Global);
    EXPECT_EQ(g.logLevel, LogLevel::Warning);
    EXPECT_TRUE(g.ipv6);
    EXPECT_TRUE(g.tunEnable);
    // 99999 is above the highest port, 65535, so the field keeps 0 and a warning is added. The
    // keys around it are still read: one bad value does not cost the others.
    EXPECT_EQ(g.redirPort, 0);
    // Has to stop the test on a mismatch, because the next line reads the first element.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("redir-port"), std::string::npos);
    EXPECT_TRUE(isControllerKey("external-controller"));
    EXPECT_TRUE(isControllerKey("secret"));
    EXPECT_FALSE(isControllerKey("mixed-port"));
}

TEST(General, TakesWarnForWarning) {
    std::vector<std::string> warnings;
    const auto g = parseGeneral(YAML::Load("log-level: warn\n"), warnings);
    EXPECT_EQ(g.logLevel, LogLevel::Warning);
    EXPECT_TRUE(warnings.empty());
}

TEST(Rules, LinesSplitWithOptions) {
    // Spaces around each part are dropped, and the fourth part is taken as an option, not as the
    // target.
    const auto r = parseRuleLine(" IP-CIDR , 10.0.0.0/8 , DIRECT , no-resolve ", 4);
    EXPECT_EQ(r.type, "IP-CIDR");
    EXPECT_EQ(r.payload, "10.0.0.0/8");
    EXPECT_EQ(r.target, "DIRECT");
    EXPECT_TRUE(r.noResolve);
    // MATCH has no payload, so the second part is the target. The type is turned to upper case,
    // while the target keeps its spelling.
    const auto m = parseRuleLine("match,Proxy", 0);
    EXPECT_EQ(m.type, "MATCH");
    EXPECT_EQ(m.target, "Proxy");
}

}  // namespace
