/*
 * Checks which rule wins for a connection and what the match asks for when it can't decide yet.
 * Rules are tried in the order they were added, and a match ends in a hit, in no hit, or in a
 * request for an address or a process, after which the caller fills in the metadata and asks
 * again. The table tests run cases against two shared rule sets through one checking helper; each
 * case carries its own metadata, so the cases do not affect each other. The remaining tests build
 * their own sets for refused payloads, size and country lookups.
 */
#include "rules/rule_set.h"
#include "config/config_error.h"
#include "metadata_for.h"
#include "outbound/outbound.h"
#include "rules/geoip.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace clash;
using boost::asio::ip::make_address;

namespace {

using testing_support::toHost;

// Targets are small integers; the test names them by index.
RuleSet build(const std::vector<std::tuple<RuleType, std::string, std::uint32_t, bool>>& rules) {
    RuleSet set;
    for (const auto& [t, p, target, noResolve] : rules)
        set.add(t, p, target, noResolve);
    // finish() comes after the last add and before the first match.
    set.finish();
    return set;
}

// Target, type and payload are compared only for a Matched outcome, so cases that expect a request
// for more information leave them at 0 and empty.
struct Case {
    const char* name;
    Metadata md;
    RuleSet::Outcome outcome;
    std::uint32_t target;
    const char* type;
    const char* payload;
};

// Built once and shared, which is sound because the set is const and matching only reads it. The
// targets differ from rule to rule, so a target alone tells which rule won.
const RuleSet& sampleRules() {
    static const RuleSet set = build({
        {RuleType::Domain, "exact.example.com", 1, false},
        {RuleType::DomainSuffix, "Example.COM", 2, false},
        {RuleType::DomainKeyword, "tracker", 3, false},
        {RuleType::DomainSuffix, "exact.example.com", 9, false},  // shadowed by rules 1 and 2
        {RuleType::IpCidr, "10.0.0.0/8", 4, true},
        {RuleType::IpCidr6, "fd00::/8", 5, true},
        {RuleType::SrcIpCidr, "192.168.7.0/24", 6, false},
        {RuleType::DstPort, "8000-8100", 7, false},
        {RuleType::SrcPort, "40000", 10, false},
        {RuleType::IpCidr, "93.184.0.0/16", 8, false},  // resolving rule
        {RuleType::DomainSuffix, "late.test", 11, false},
        {RuleType::Match, "", 0, false},
    });
    return set;
}

// A failed ASSERT leaves only this helper, which is enough here because the callers do nothing
// after it.
void expectCase(const RuleSet& rules, const Case& c) {
    RuleMatch m;
    const auto outcome = rules.match(c.md, nullptr, m);
    ASSERT_EQ(outcome, c.outcome) << c.name;
    if (outcome == RuleSet::Outcome::Matched) {
        EXPECT_EQ(m.target, c.target) << c.name;
        EXPECT_EQ(ruleTypeName(m.type), c.type) << c.name;
        EXPECT_EQ(m.payload, c.payload) << c.name;
    }
}

class Rules : public ::testing::TestWithParam<Case> {};

TEST_P(Rules, FirstMatchInProfileOrder) {
    expectCase(sampleRules(), GetParam());
}

// Stands for the caller's second pass: the address is added but the name stays, so domain rules
// still apply to it.
Metadata resolved(Metadata md, const char* ip) {
    md.resolvedIp = make_address(ip);
    return md;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Rules,
    ::testing::Values(
        Case{"domain_exact", toHost("exact.example.com"), RuleSet::Outcome::Matched, 1, "Domain",
             "exact.example.com"},
        Case{"domain_exact_case_and_dot", toHost("EXACT.example.com."), RuleSet::Outcome::Matched,
             1, "Domain", "exact.example.com"},
        Case{"suffix_itself", toHost("example.com"), RuleSet::Outcome::Matched, 2, "DomainSuffix",
             "example.com"},
        Case{"suffix_sub", toHost("a.b.example.com"), RuleSet::Outcome::Matched, 2, "DomainSuffix",
             "example.com"},
        Case{"suffix_not_partial_label", toHost("badexample.com", 80, "192.168.7.9"),
             RuleSet::Outcome::Matched, 6, "SrcIPCIDR", "192.168.7.0/24"},
        Case{"keyword", toHost("ads.tracker.net", 80, "127.0.0.1"), RuleSet::Outcome::Matched, 3,
             "DomainKeyword", "tracker"},
        Case{"cidr_v4", toHost("10.20.30.40"), RuleSet::Outcome::Matched, 4, "IPCIDR",
             "10.0.0.0/8"},
        Case{"cidr_v4_mapped", toHost("::ffff:10.1.1.1"), RuleSet::Outcome::Matched, 4, "IPCIDR",
             "10.0.0.0/8"},
        Case{"cidr_v6", toHost("fd12::1"), RuleSet::Outcome::Matched, 5, "IPCIDR6", "fd00::/8"},
        Case{"dst_port", toHost("1.1.1.1", 8080), RuleSet::Outcome::Matched, 7, "DstPort",
             "8000-8100"},
        Case{"src_port", toHost("1.1.1.1", 443, "127.0.0.1", 40000), RuleSet::Outcome::Matched, 10,
             "SrcPort", "40000"},
        Case{"ip_rule_for_ip", toHost("93.184.216.34"), RuleSet::Outcome::Matched, 8, "IPCIDR",
             "93.184.0.0/16"},
        // A name that no earlier rule catches must be resolved before the resolving IP rule.
        Case{"needs_resolve", toHost("late.test"), RuleSet::Outcome::NeedsResolve, 0, "", ""},
        Case{"after_resolve_ip_hit", resolved(toHost("late.test"), "93.184.1.1"),
             RuleSet::Outcome::Matched, 8, "IPCIDR", "93.184.0.0/16"},
        Case{"after_resolve_ip_miss", resolved(toHost("late.test"), "8.8.8.8"),
             RuleSet::Outcome::Matched, 11, "DomainSuffix", "late.test"},
        Case{"no_resolve_rules_do_not_resolve", toHost("sub.example.com"),
             RuleSet::Outcome::Matched, 2, "DomainSuffix", "example.com"},
        Case{"match_last", toHost("8.8.8.8", 53), RuleSet::Outcome::Matched, 0, "Match", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Process rules: the program is looked up only when such a rule comes before any other hit.
const RuleSet& processRules() {
    // before.test stands ahead of the process rules so that a hit on it shows no lookup is
    // requested. Any other name reaches ProcessName and needs the program.
    static const RuleSet set = build({
        {RuleType::Domain, "before.test", 1, false},
        {RuleType::ProcessName, "curl", 2, false},
        {RuleType::ProcessPath, "/opt/tools/fetch", 3, false},
        {RuleType::Match, "", 0, false},
    });
    return set;
}

// The host misses the first rule, so the process rules decide. The process pointer is set even for
// empty strings: that means a lookup was made and found no owner, while a null pointer means none
// was made yet.
Metadata fromProgram(const char* path, const char* name) {
    Metadata md = toHost("after.test");
    md.process = std::make_shared<const ProcessInfo>(ProcessInfo{path, name});
    return md;
}

class ProcessRules : public ::testing::TestWithParam<Case> {};

TEST_P(ProcessRules, MatchTheProgramOnlyWhenNeeded) {
    expectCase(processRules(), GetParam());
}

// Names and paths are compared whole and with case: curl-copy and CURL both miss curl.
// /usr/bin/fetch has the right file name but the wrong folder, so the path rule misses it. With no
// owner found the match goes on to the last rule and does not ask a second time.
INSTANTIATE_TEST_SUITE_P(
    Table, ProcessRules,
    ::testing::Values(
        Case{"earlier_hit_needs_no_lookup", toHost("before.test"), RuleSet::Outcome::Matched, 1,
             "Domain", "before.test"},
        Case{"not_looked_up_yet", toHost("after.test"), RuleSet::Outcome::NeedsProcess, 0, "", ""},
        Case{"name", fromProgram("/usr/bin/curl", "curl"), RuleSet::Outcome::Matched, 2,
             "ProcessName", "curl"},
        Case{"name_is_exact", fromProgram("/usr/bin/curl-copy", "curl-copy"),
             RuleSet::Outcome::Matched, 0, "Match", ""},
        Case{"name_case_counts_on_linux", fromProgram("/usr/bin/CURL", "CURL"),
             RuleSet::Outcome::Matched, 0, "Match", ""},
        Case{"path", fromProgram("/opt/tools/fetch", "fetch"), RuleSet::Outcome::Matched, 3,
             "ProcessPath", "/opt/tools/fetch"},
        Case{"path_of_another_folder", fromProgram("/usr/bin/fetch", "fetch"),
             RuleSet::Outcome::Matched, 0, "Match", ""},
        Case{"no_owner_found", fromProgram("", ""), RuleSet::Outcome::Matched, 0, "Match", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RuleSet, UnresolvableNamesFallThroughIpRules) {
    RuleMatch m;
    ASSERT_EQ(sampleRules().match(toHost("late.test"), nullptr, m, /*canResolve=*/false),
              RuleSet::Outcome::Matched);
    EXPECT_EQ(m.target, 11u);
}

// Without a closing Match rule the end of the list is reached, and that is an outcome of its own,
// not an error.
TEST(RuleSet, NoRulesNoMatch) {
    RuleSet empty;
    empty.finish();
    RuleMatch m;
    EXPECT_EQ(empty.match(toHost("x.example"), nullptr, m), RuleSet::Outcome::NoMatch);
}

TEST(RuleSet, BadPayloadsAreRefused) {
    // The numbers sit just past or outside what is allowed: 32 prefix bits for IPv4, 128 for IPv6
    // and 65535 for a port. 90-80 is a range whose end comes before its start.
    const std::vector<std::pair<RuleType, std::string>> bad = {
        {RuleType::IpCidr, "10.0.0.0/33"}, {RuleType::IpCidr, "10.0.0/8"},
        {RuleType::IpCidr6, "fd00::/129"}, {RuleType::IpCidr, "x/8"},
        {RuleType::DstPort, "70000"},      {RuleType::DstPort, "90-80"},
        {RuleType::SrcPort, "a"},          {RuleType::Domain, "."},
        {RuleType::DomainKeyword, ""},
    };
    for (const auto& [t, p] : bad) {
        // A new set for each payload keeps one refusal from affecting the next. The error must
        // come from add() itself, before finish().
        RuleSet s;
        EXPECT_THROW(s.add(t, p, 0, false), ConfigError) << p;
    }
}

TEST(RuleSet, LargeSuffixSetsStayExactAndFirstWins) {
    RuleSet s;
    for (std::uint32_t i = 0; i < 50000; ++i)
        s.add(RuleType::DomainSuffix, "site" + std::to_string(i) + ".test", i % 7, false);
    // The first site5.test got 5 % 7 = 5, so a target of 99 below would mean the later duplicate
    // had replaced it.
    s.add(RuleType::DomainSuffix, "site5.test", 99, false);  // duplicate: the earlier rule wins
    s.add(RuleType::Match, "", 6, false);
    s.finish();
    RuleMatch m;
    for (std::uint32_t i = 0; i < 50000; i += 997) {
        ASSERT_EQ(s.match(toHost("www.site" + std::to_string(i) + ".test"), nullptr, m),
                  RuleSet::Outcome::Matched);
        EXPECT_EQ(m.target, i % 7);
        EXPECT_EQ(m.payload, "site" + std::to_string(i) + ".test");
    }
    ASSERT_EQ(s.match(toHost("site5.test"), nullptr, m), RuleSet::Outcome::Matched);
    EXPECT_EQ(m.target, 5u);
    // The names added end at site49999.test, so this one must miss even though it begins like
    // site5000. The type is checked because target 6 is also given to some of the suffix rules.
    ASSERT_EQ(s.match(toHost("site50000.test"), nullptr, m), RuleSet::Outcome::Matched);
    EXPECT_EQ(ruleTypeName(m.type), "Match");
    // An upper bound on the cost per rule: the whole set must stay below 64 x 50000 = 3,200,000
    // bytes.
    EXPECT_LT(s.memoryBytes() / 50000, 64u);
}

TEST(GeoIp, CountryLookupsAndVerification) {
    const std::filesystem::path db = ORVANE_TEST_MMDB;
    // The database is a file outside the test, so a machine that does not have it skips the test
    // instead of failing.
    if (!std::filesystem::exists(db))
        GTEST_SKIP() << "no country database at " << db;
    EXPECT_TRUE(verifyCountryDb(db));
    auto geo = GeoIp::open(db);
    ASSERT_TRUE(geo);
    EXPECT_EQ(geo->country(make_address("8.8.8.8")).value_or(""), "US");
    // A loopback address belongs to no country, which comes back as an empty optional.
    EXPECT_FALSE(geo->country(make_address("127.0.0.1")));

    RuleSet s;
    // The rule says us and the database US, so the comparison must ignore case. This rule may
    // resolve and the LAN rule may not, which is why name.test below stops at the first of them to
    // ask for an address.
    s.add(RuleType::GeoIp, "us", 1, false);
    s.add(RuleType::GeoIp, "LAN", 2, true);
    s.add(RuleType::Match, "", 0, false);
    s.finish();
    RuleMatch m;
    // match() gets a plain pointer, so geo has to stay alive for as long as the set is matched
    // with it.
    ASSERT_EQ(s.match(toHost("8.8.4.4"), geo.get(), m), RuleSet::Outcome::Matched);
    EXPECT_EQ(m.target, 1u);
    EXPECT_EQ(ruleTypeName(m.type), "GeoIP");
    ASSERT_EQ(s.match(toHost("192.168.1.1"), geo.get(), m), RuleSet::Outcome::Matched);
    EXPECT_EQ(m.target, 2u);
    EXPECT_EQ(s.match(toHost("name.test"), geo.get(), m), RuleSet::Outcome::NeedsResolve);
}

TEST(GeoIp, RejectsFilesThatAreNotCountryDatabases) {
    const auto dir = std::filesystem::temp_directory_path() / "orvane-geoip-test";
    std::filesystem::create_directories(dir);
    const auto junk = dir / "junk.mmdb";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before it is checked.
    std::ofstream(junk) << "not a database";
    // Three different failures must all come back as false: a file with the wrong content, a path
    // that does not exist, and a directory.
    EXPECT_FALSE(verifyCountryDb(junk));
    EXPECT_FALSE(verifyCountryDb(dir / "missing.mmdb"));
    EXPECT_FALSE(verifyCountryDb(dir));
    std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// GEOIP,LAN needs no database: private, loopback and link-local addresses, v4 and v6.
TEST(RuleSet, GeoIpLanWithoutDatabase) {
    RuleSet s;
    s.add(RuleType::GeoIp, "LAN", 1, true);
    s.add(RuleType::Match, "", 0, false);
    s.finish();
    const std::vector<std::pair<const char*, std::uint32_t>> cases = {
        {"10.1.2.3", 1},    {"172.16.0.1", 1},  {"172.31.255.255", 1},
        {"172.32.0.1", 0},  {"192.168.9.9", 1}, {"192.169.0.1", 0},
        {"169.254.1.1", 1}, {"127.0.0.1", 1},   {"8.8.8.8", 0},
        {"::1", 1},         {"fe80::1", 1},     {"fd12::1", 1},
        {"fc00::1", 1},     {"2001:db8::1", 0}, {"::ffff:192.168.1.1", 1},
    };
    for (const auto& [ip, target] : cases) {
        RuleMatch m;
        ASSERT_EQ(s.match(toHost(ip), nullptr, m), RuleSet::Outcome::Matched) << ip;
        EXPECT_EQ(m.target, target) << ip;
    }
}

}  // namespace
