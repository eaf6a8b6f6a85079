// Profiles with providers and with proxy kinds the core does not build: what the sections say,
// how groups take a provider's proxies, and what a configuration built from them lists.
#include "config/config_error.h"
#include "config/profile.h"
#include "config/profile_reader.h"
#include "engine/running_config.h"
#include "outbound/unsupported.h"
#include "test_factory.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

using namespace clash;
using namespace std::chrono_literals;

namespace {

using testing_support::testFactory;

Profile profileOf(const std::string& text) {
    // Stops after reading. Tests that use this alone see what the sections say, before groups and
    // rules are resolved against real outbounds.
    return readProfile(text).profile;
}

std::string errorOf(const std::string& text) {
    try {
        const Profile p = profileOf(text);
        // Reading and building share one try block, so a case need not know which of the two
        // refuses it. The result is dropped; the error text is what matters.
        buildRunningConfig(p, std::make_shared<DelayBook>(), nullptr, nullptr, testFactory);
    } catch (const ConfigError& e) {
        return e.what();
    }
    return "";
}

// Keeps the order of the list, which the tests below compare along with the names.
std::vector<std::string> namesOf(const std::vector<Outbound*>& list) {
    std::vector<std::string> out;
    for (const Outbound* o : list)
        out.push_back(o->name());
    return out;
}

// A provider's proxies as its file would list them.
std::shared_ptr<const std::vector<ProxySpec>> providerProxies(const std::string& yaml) {
    // Starts empty on each call, so a name that two providers share, or that the profile holds
    // too, passes here. Such clashes are settled when the configuration is built, and the tests
    // below count on that.
    std::unordered_set<std::string> taken;
    return std::make_shared<const std::vector<ProxySpec>>(
        parseProxyList(YAML::Load(yaml), 100, taken));
}

// Some entries spell out their settings and others leave them to the defaults: local has no
// health-check, lan and misc have no format, and sub has no path. The text ends with a line break
// so that a test can append further top-level sections.
const std::string kProviders =
    "proxy-providers:\n"
    "  sub:\n"
    "    type: http\n"
    "    url: http://127.0.0.1:1/sub.yaml\n"
    "    interval: 3600\n"
    "    health-check: {enable: true, url: 'http://127.0.0.1:1/204', interval: 600, lazy: false}\n"
    "  local: {type: file, path: ./providers/local.yaml}\n"
    "rule-providers:\n"
    "  ads: {type: http, behavior: domain, url: 'https://127.0.0.1:1/ads.txt', format: text,\n"
    "        path: ./rules/ads.txt, interval: 86400}\n"
    "  lan: {type: file, behavior: ipcidr, path: rules/lan.yaml}\n"
    "  misc: {type: file, behavior: classical, path: rules/misc.yaml}\n";

TEST(ProviderSections, AreReadWithTheirDefaults) {
    const Profile p = profileOf(kProviders);
    // Stops the test if the count is wrong, since the lines below index into the list. Providers
    // keep the order in which the profile names them.
    ASSERT_EQ(p.proxyProviders.size(), 2u);
    const auto& sub = p.proxyProviders[0];
    EXPECT_EQ(sub.source.name, "sub");
    EXPECT_EQ(sub.source.vehicle, ProviderVehicle::Http);
    EXPECT_EQ(sub.source.url, "http://127.0.0.1:1/sub.yaml");
    EXPECT_EQ(sub.source.interval, 3600s);
    // No path of its own: a file under providers/ named by the provider, never by the address.
    EXPECT_EQ(sub.source.path.rfind("providers/proxies/", 0), 0u) << sub.source.path;
    EXPECT_TRUE(sub.healthCheck.enable);
    EXPECT_EQ(sub.healthCheck.interval, 600s);
    EXPECT_FALSE(sub.healthCheck.lazy);
    EXPECT_EQ(p.proxyProviders[1].source.vehicle, ProviderVehicle::File);
    EXPECT_EQ(p.proxyProviders[1].source.path, "./providers/local.yaml");
    // The entry has no health-check block, so this is the default; sub above sets lazy to false to
    // show that the key is read.
    EXPECT_TRUE(p.proxyProviders[1].healthCheck.lazy);

    ASSERT_EQ(p.ruleProviders.size(), 3u);
    EXPECT_EQ(p.ruleProviders[0].behavior, RuleBehavior::Domain);
    EXPECT_EQ(p.ruleProviders[0].format, RuleFormat::Text);
    EXPECT_EQ(p.ruleProviders[1].behavior, RuleBehavior::IpCidr);
    // Nothing in the entry names a format: without one, a rule provider is read as YAML.
    EXPECT_EQ(p.ruleProviders[1].format, RuleFormat::Yaml);
    EXPECT_EQ(p.ruleProviders[2].behavior, RuleBehavior::Classical);
    EXPECT_TRUE(p.ignoredSections.empty());
}

TEST(ProviderSections, GroupsReadUseLazyAndStrategy) {
    // The three groups cover the ways to get members: from a provider alone, from both sources,
    // and from the group's own list. Only is a url-test group without a url, which is accepted
    // when all its proxies come from a provider.
    const Profile p = profileOf(
        kProviders +
        "proxy-groups:\n"
        "  - {name: Only, type: url-test, use: [sub]}\n"
        "  - {name: Both, type: load-balance, proxies: [DIRECT], use: [sub, local],\n"
        "     strategy: round-robin, lazy: false, url: 'http://127.0.0.1:1/', interval: 30}\n"
        "  - {name: Hash, type: load-balance, proxies: [DIRECT]}\n");
    ASSERT_EQ(p.groups.size(), 3u);
    EXPECT_EQ(p.groups[0].use, std::vector<std::string>{"sub"});
    // Names under use are kept apart from the members; they are providers, and their proxies are
    // not known while the profile is being read.
    EXPECT_TRUE(p.groups[0].members.empty());
    EXPECT_TRUE(p.groups[0].lazy);
    EXPECT_EQ(p.groups[1].use, (std::vector<std::string>{"sub", "local"}));
    EXPECT_EQ(p.groups[1].strategy, BalanceStrategy::RoundRobin);
    EXPECT_FALSE(p.groups[1].lazy);
    // Hash names no strategy, so this checks the default for load-balance.
    EXPECT_EQ(p.groups[2].strategy, BalanceStrategy::ConsistentHashing);
}

struct BadCase {
    const char* name;
    std::string yaml;
    // Each expected part begins with the section, provider or proxy concerned, so a message that
    // does not say where the mistake lies fails the case.
    std::string message;  // a part of the error text
};

// Has a name of its own because GoogleTest builds test names from the fixture, and the bad
// profiles without providers form another suite.
class BadProviderProfiles : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadProviderProfiles, AreRefusedNamingTheProvider) {
    const auto& c = GetParam();
    const std::string err = errorOf(c.yaml);
    EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
}

// Each case has one mistake in an otherwise short profile. A wrong key inside a nested block is
// reported with its path, as in health_check_without_url, where the provider is followed by
// health-check and then url. The last case marks a border: type test is a kind that the factory
// builds, so a malformed entry refuses the whole profile, whereas a kind the core does not know is
// listed and kept.
INSTANTIATE_TEST_SUITE_P(
    Table, BadProviderProfiles,
    ::testing::Values(
        BadCase{"section_is_a_list", "proxy-providers: [a, b]\n",
                "proxy-providers must be a mapping"},
        BadCase{"unknown_vehicle", "proxy-providers:\n  p: {type: inline, path: p.yaml}\n",
                "proxy provider 'p': unknown type 'inline'"},
        BadCase{"http_without_url", "proxy-providers:\n  p: {type: http, path: p.yaml}\n",
                "proxy provider 'p': url must be a text"},
        BadCase{"url_of_another_scheme",
                "rule-providers:\n  r: {type: http, behavior: domain, url: 'ftp://x/r'}\n",
                "rule provider 'r': url must be an http or https address"},
        BadCase{"file_without_path", "proxy-providers:\n  p: {type: file}\n",
                "proxy provider 'p': a file provider needs a path"},
        BadCase{"interval_too_long",
                "proxy-providers:\n  p: {type: file, path: p.yaml, interval: 99999999}\n",
                "proxy provider 'p': interval is out of range"},
        BadCase{"health_check_without_url",
                "proxy-providers:\n  p: {type: file, path: p.yaml, health-check: {enable: true}}\n",
                "proxy provider 'p': health-check: url must be"},
        BadCase{"unknown_behavior", "rule-providers:\n  r: {type: file, behavior: geo, path: r}\n",
                "rule provider 'r': unknown behavior 'geo'"},
        BadCase{"binary_format",
                "rule-providers:\n  r: {type: file, behavior: domain, format: mrs, path: r}\n",
                "rule provider 'r': format 'mrs' is not supported"},
        BadCase{"malformed_supported_proxy",
                "proxies:\n  - {name: ok, type: test}\n  - {name: half, type: test, broken: 1}\n",
                "proxy \"half\": missing server"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UnsupportedKinds, AreListedWithTheirTypeAndFailEveryConnection) {
    // ok is the one proxy that can be built. old and quic are known kinds without an
    // implementation, and odd has a type that is not known at all; none of them may get the
    // profile refused.
    const Profile p = profileOf(
        "proxies:\n"
        "  - {name: ok, type: test}\n"
        "  - {name: old, type: ssr, server: 1.2.3.4, port: 1, cipher: x, protocol: y}\n"
        "  - {name: quic, type: hysteria2, server: 1.2.3.4, port: 1, password: p}\n"
        "  - {name: odd, type: sometype}\n"
        "proxy-groups:\n  - {name: Proxy, type: select, proxies: [old, quic, ok, odd]}\n"
        "rules:\n  - MATCH,Proxy\n");
    const auto rc =
        buildRunningConfig(p, std::make_shared<DelayBook>(), nullptr, nullptr, testFactory);
    // Known kinds show a display name, ssr becoming ShadowsocksR. An unknown type is shown as the
    // profile writes it.
    EXPECT_EQ(rc->find("old")->typeName(), "ShadowsocksR");
    EXPECT_EQ(rc->find("quic")->typeName(), "Hysteria2");
    EXPECT_EQ(rc->find("odd")->typeName(), "sometype");
    // This list holds the type as written in the profile, not the display name, in the order of
    // the proxies.
    EXPECT_EQ(rc->unsupported, (std::vector<std::pair<std::string, std::string>>{
                                   {"old", "ssr"}, {"quic", "hysteria2"}, {"odd", "sometype"}}));
    const auto* group = static_cast<const GroupOutbound*>(rc->find("Proxy"));
    // Unsupported proxies stay in the group at their own positions, so the choices match the
    // profile.
    EXPECT_EQ(group->memberNames(), (std::vector<std::string>{"old", "quic", "ok", "odd"}));

    boost::asio::io_context io;
    error_code ec;
    std::vector<std::string> chains;
    // chains and ec are filled by the coroutine, so they have to live until io.run() returns, and
    // so does rc, which owns the outbound.
    auto fut = boost::asio::co_spawn(io, rc->find("old")->dialTcp(Metadata{}, chains, ec),
                                     boost::asio::use_future);
    // Runs the coroutine to its end on this thread, so the future is ready and get() does not
    // wait. With get() first, nothing would drive the context and the test would hang.
    io.run();
    // The failure is reported through ec with a null connection, not by an exception, which get()
    // would throw again here.
    EXPECT_EQ(fut.get(), nullptr);
    EXPECT_EQ(ec.message(), "type 'ssr' is not supported");
    EXPECT_EQ(unsupportedTypeError("hysteria2").message(), "type 'hysteria2' is not supported");
}

// Proxy uses the providers in the order b, a, the reverse of their declaration, so the tests can
// tell a group's order from the profile's. It also names Auto, a group declared after it.
const std::string kGroupsOverProviders =
    "proxies:\n  - {name: own, type: test}\n"
    "proxy-providers:\n"
    "  a: {type: file, path: a.yaml}\n"
    "  b: {type: file, path: b.yaml}\n"
    "proxy-groups:\n"
    "  - {name: Proxy, type: select, proxies: [own, Auto], use: [b, a]}\n"
    "  - {name: Auto, type: url-test, use: [a]}\n"
    "rules:\n  - MATCH,Proxy\n";

TEST(GroupsOverProviders, TakeTheProvidersProxiesAfterTheirOwnMembers) {
    const Profile p = profileOf(kGroupsOverProviders);
    ProviderContents contents;
    // Provider a repeats own, a proxy of the profile, and provider b repeats a1, a proxy of a.
    // Both clashes are settled in the build below.
    contents.proxies["a"] = providerProxies(
        "- {name: a1, type: test}\n- {name: own, type: test}\n- {name: a2, type: ssr}\n");
    contents.proxies["b"] = providerProxies("- {name: b1, type: test}\n- {name: a1, type: test}\n");
    const auto rc = buildRunningConfig(p, std::make_shared<DelayBook>(), nullptr, nullptr,
                                       testFactory, contents);

    const auto* proxy = static_cast<const GroupOutbound*>(rc->find("Proxy"));
    // The group's own members come first, then b, then a, as use lists them. b adds b1 alone,
    // since its a1 is left out; a adds a1 and a2, since its own is left out. No name appears
    // twice.
    EXPECT_EQ(proxy->memberNames(), (std::vector<std::string>{"own", "Auto", "b1", "a1", "a2"}));
    const auto* autoGroup = static_cast<const GroupOutbound*>(rc->find("Auto"));
    // own is not in Auto although provider a lists it: that entry was dropped, and the profile's
    // proxy of the same name does not step in for it.
    EXPECT_EQ(autoGroup->memberNames(), (std::vector<std::string>{"a1", "a2"}));
    EXPECT_EQ(rc->find("a2")->typeName(), "ShadowsocksR");
    // Listed (and in GLOBAL) so that a client finds their type and delays; never rule targets.
    EXPECT_EQ(namesOf(rc->ordered), (std::vector<std::string>{"DIRECT", "REJECT", "own", "a1", "a2",
                                                              "b1", "Proxy", "Auto", "GLOBAL"}));
    EXPECT_EQ(namesOf(rc->ruleTargets),
              (std::vector<std::string>{"DIRECT", "REJECT", "own", "Proxy", "Auto", "GLOBAL"}));
    EXPECT_EQ(rc->global->memberNames(), (std::vector<std::string>{"DIRECT", "REJECT", "own", "a1",
                                                                   "a2", "b1", "Proxy", "Auto"}));
    // Rules name the profile's own proxies and groups, which a provider's refresh cannot take.
    Profile targetsA1 = p;
    // The copy differs from p in its rules alone and gets the same contents, so a1 exists as an
    // outbound and the refusal can come from nothing but its use as a target.
    targetsA1.rules = {parseRuleLine("MATCH,a1", 0)};
    try {
        buildRunningConfig(targetsA1, std::make_shared<DelayBook>(), nullptr, nullptr, testFactory,
                           contents);
        // Records the failure without leaving the test, so the warnings below are still checked.
        ADD_FAILURE() << "a rule took a provider's proxy as its target";
    } catch (const ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find("unknown target 'a1'"), std::string::npos);
    }
    // A name the profile or an earlier provider holds stays theirs.
    EXPECT_EQ(rc->warnings, (std::vector<std::string>{
                                "proxy provider 'a': proxy 'own' left out: the name is taken",
                                "proxy provider 'b': proxy 'a1' left out: the name is taken"}));
}

TEST(GroupsOverProviders, ARebuildTakesNewProxiesKeepsSelectionsAndTheCompiledRules) {
    const Profile p = profileOf(kGroupsOverProviders);
    ProviderContents contents;
    contents.proxies["a"] = providerProxies("- {name: a1, type: test}\n");
    // One book serves all three builds, as it would in a running engine where a provider refresh
    // replaces the configuration.
    auto book = std::make_shared<DelayBook>();
    const auto first = buildRunningConfig(p, book, nullptr, nullptr, testFactory, contents);
    // Picks a1 because it is not the first member. Were own selected, a rebuild that forgot the
    // choice would look the same as one that kept it.
    ASSERT_TRUE(static_cast<GroupOutbound*>(first->find("Proxy"))->select("a1"));

    // a0 goes in front of a1, so a1 changes its position. A selection kept by index would now
    // point at a0; it has to be carried over by name.
    contents.proxies["a"] = providerProxies("- {name: a0, type: test}\n- {name: a1, type: test}\n");
    const auto second = rebuildWithProviders(p, *first, book, testFactory, contents);
    // Compares pointers, not contents: both configurations share the one compiled rule object.
    // This works because rules cannot target a provider's proxy, so a refresh leaves their targets
    // in place by name.
    EXPECT_EQ(second->rules, first->rules);
    EXPECT_EQ(static_cast<GroupOutbound*>(second->find("Proxy"))->now(), "a1");
    EXPECT_EQ(static_cast<GroupOutbound*>(second->find("Auto"))->memberNames(),
              (std::vector<std::string>{"a0", "a1"}));
    // The new a0 must not appear among the targets, so the names are the same before and after.
    EXPECT_EQ(namesOf(second->ruleTargets), namesOf(first->ruleTargets));

    // A provider that lost every proxy leaves its groups empty, not the profile refused.
    contents.proxies["a"] = providerProxies("[]");
    // Builds on second, not first, so the selection has to survive one rebuild before it is put to
    // the test in the next.
    const auto third = rebuildWithProviders(p, *second, book, testFactory, contents);
    EXPECT_TRUE(static_cast<GroupOutbound*>(third->find("Auto"))->memberNames().empty());
    // The selected a1 is gone, so the group falls back to its first member.
    EXPECT_EQ(static_cast<GroupOutbound*>(third->find("Proxy"))->now(), "own");
}

TEST(GroupsOverProviders, TheProvidersTogetherStayWithinTheLimit) {
    const Profile p = profileOf(kGroupsOverProviders);
    ProviderContents contents;
    // The limit counts the proxies of all providers together. a uses up both places, so b1 is left
    // out although b alone would fit.
    contents.maxProxies = 2;
    contents.proxies["a"] = providerProxies("- {name: a1, type: test}\n- {name: a2, type: test}\n");
    contents.proxies["b"] = providerProxies("- {name: b1, type: test}\n");
    const auto rc = buildRunningConfig(p, std::make_shared<DelayBook>(), nullptr, nullptr,
                                       testFactory, contents);
    // The surplus proxy is not created at all, and the build goes on with a warning instead of an
    // error. a goes first by its declaration, even though Proxy lists b before it.
    EXPECT_EQ(rc->find("b1"), nullptr);
    EXPECT_EQ(rc->warnings,
              std::vector<std::string>{"proxy provider 'b': proxies past 2 left out"});
}

TEST(ClassicalConditions, ReadWithoutATarget) {
    // A condition has no target, so the third part is read as an option. The type is turned to
    // upper case and the spaces are dropped, as for a full rule line.
    const RuleSpec r = parseRuleCondition(" ip-cidr , 10.0.0.0/8 , no-resolve", 2);
    EXPECT_EQ(r.type, "IP-CIDR");
    EXPECT_EQ(r.payload, "10.0.0.0/8");
    EXPECT_TRUE(r.noResolve);
    EXPECT_TRUE(r.target.empty());
    // A type without a payload has nothing to match on.
    EXPECT_THROW(parseRuleCondition("DOMAIN", 0), ConfigError);
    EXPECT_THROW(parseRuleCondition("DOMAIN,a.com,DIRECT", 0), ConfigError);  // not an option
}

}  // namespace
