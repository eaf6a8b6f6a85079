// Rule providers' content as rule sets: the three behaviours in both formats, the domain
// patterns, and RULE-SET rules that consult a set a refresh can replace.
#include "config/config_error.h"
#include "metadata_for.h"
#include "provider/rule_provider.h"
#include "rules/domain_pattern.h"
#include "rules/rule_payload.h"
#include "rules/rule_set.h"

#include <gtest/gtest.h>

using namespace clash;
using boost::asio::ip::make_address;

namespace {

using testing_support::toHost;

// Resolving is switched off by the last argument, so a name is judged by the domain rules alone.
// Any outcome other than Matched counts as false, including one that would ask for more
// information.
bool matches(const RuleSet& set, const std::string& host) {
    RuleMatch m;
    return set.match(toHost(host), nullptr, m, false) == RuleSet::Outcome::Matched;
}

struct PatternCase {
    const char* pattern;
    const char* host;
    bool match;
};

class DomainPatterns : public ::testing::TestWithParam<PatternCase> {};

// Matching goes by whole labels. A star stands for exactly one label, wherever it is in the
// pattern, while a leading dot stands for one label or more but not for the bare domain itself.
TEST_P(DomainPatterns, StarIsOneLabelAndALeadingDotAnyDepth) {
    const auto& c = GetParam();
    EXPECT_EQ(matchDomainPattern(c.pattern, c.host), c.match) << c.pattern << " / " << c.host;
}

// The near misses guard the label boundary: aexample.com and badexample.com end in the right
// letters but lack the dot. The a.*.com rows show that a star in the middle needs a label to be
// there, and a.b fails the lone star because it has two.
INSTANTIATE_TEST_SUITE_P(Table, DomainPatterns,
                         ::testing::Values(PatternCase{"*.example.com", "a.example.com", true},
                                           PatternCase{"*.example.com", "example.com", false},
                                           PatternCase{"*.example.com", "a.b.example.com", false},
                                           PatternCase{"*.example.com", "aexample.com", false},
                                           PatternCase{".example.com", "a.b.example.com", true},
                                           PatternCase{".example.com", "a.example.com", true},
                                           PatternCase{".example.com", "example.com", false},
                                           PatternCase{".example.com", "badexample.com", false},
                                           PatternCase{"a.*.com", "a.b.com", true},
                                           PatternCase{"a.*.com", "a.com", false},
                                           PatternCase{"*", "localhost", true},
                                           PatternCase{"*", "a.b", false}));

TEST(RulePayloads, DomainsInTextWithPatternsAndComments) {
    // The text mixes what real lists contain: a comment, a blank line, a CRLF ending and spaces
    // around an entry. None of these may become part of a name or count as a rule, which leaves
    // four entries.
    const RulePayload p =
        readRulePayload("# ads\n\nexact.test\r\n+.suffix.test\n  *.one.test  \n.deep.test\n",
                        RuleBehavior::Domain, RuleFormat::Text);
    EXPECT_EQ(p.count, 4u);
    const RuleSet& set = *p.rules;
    // A plain name covers only itself, and +. covers the name and everything below it. The star
    // takes one label, so x.one.test passes and y.x.one.test does not, and the leading dot leaves
    // out deep.test itself.
    EXPECT_TRUE(matches(set, "exact.test"));
    EXPECT_FALSE(matches(set, "www.exact.test"));
    EXPECT_TRUE(matches(set, "suffix.test"));
    EXPECT_TRUE(matches(set, "a.b.suffix.test"));
    EXPECT_TRUE(matches(set, "x.one.test"));
    EXPECT_FALSE(matches(set, "one.test"));
    EXPECT_FALSE(matches(set, "y.x.one.test"));
    EXPECT_TRUE(matches(set, "a.deep.test"));
    EXPECT_FALSE(matches(set, "deep.test"));
    EXPECT_FALSE(matches(set, "other.test"));
}

TEST(RulePayloads, AddressRangesInYaml) {
    const RulePayload p = readRulePayload("payload:\n  - '10.0.0.0/8'\n  - 'fd00::/8'\n",
                                          RuleBehavior::IpCidr, RuleFormat::Yaml);
    EXPECT_EQ(p.count, 2u);
    RuleMatch m;
    EXPECT_EQ(p.rules->match(toHost("10.2.3.4"), nullptr, m), RuleSet::Outcome::Matched);
    EXPECT_EQ(p.rules->match(toHost("fd01::1"), nullptr, m), RuleSet::Outcome::Matched);
    EXPECT_EQ(p.rules->match(toHost("11.0.0.1"), nullptr, m), RuleSet::Outcome::NoMatch);
    // A name needs its address before an address list can say.
    EXPECT_EQ(p.rules->match(toHost("host.test"), nullptr, m), RuleSet::Outcome::NeedsResolve);
}

// A type that is known but not supported is counted and left out instead of failing the whole
// list, so one such line does not cost the user the others.
TEST(RulePayloads, ClassicalLinesLeaveOutTypesTheCoreDoesNotMatch) {
    const RulePayload p = readRulePayload(
        "payload:\n  - DOMAIN-SUFFIX,classic.test\n  - GEOSITE,cn\n  - IP-CIDR,192.0.2.0/24,"
        "no-resolve\n  - DST-PORT,8443\n  - DOMAIN-REGEX,^a\n",
        RuleBehavior::Classical, RuleFormat::Yaml);
    // DOMAIN-SUFFIX, IP-CIDR and DST-PORT are kept; GEOSITE and DOMAIN-REGEX are skipped. Only the
    // first skipped type is named, in the order of the list.
    EXPECT_EQ(p.count, 3u);
    EXPECT_EQ(p.skipped, 2u);
    EXPECT_EQ(p.firstSkippedType, "GEOSITE");
    RuleMatch m;
    EXPECT_EQ(p.rules->match(toHost("www.classic.test"), nullptr, m), RuleSet::Outcome::Matched);
    EXPECT_EQ(p.rules->match(toHost("192.0.2.9"), nullptr, m), RuleSet::Outcome::Matched);
    // The name has no address, yet the no-resolve range before the port rule is passed over and
    // 8443 matches. With the default port 443 in the last check nothing is left to match.
    EXPECT_EQ(p.rules->match(toHost("other.test", 8443), nullptr, m), RuleSet::Outcome::Matched);
    // no-resolve: the range never waits for a name.
    EXPECT_EQ(p.rules->match(toHost("other.test"), nullptr, m), RuleSet::Outcome::NoMatch);
}

// The message is a fragment that must occur somewhere in the error text, so the wording around it
// may change. The name also becomes part of the generated test name, so it must be unique and use
// only letters, digits and underscores.
struct BadPayload {
    const char* name;
    std::string text;
    RuleBehavior behavior;
    RuleFormat format;
    std::string message;
};

class BadPayloads : public ::testing::TestWithParam<BadPayload> {};

// The error is caught by hand because its text is checked as well as its type. Reaching the line
// after the call means the payload was accepted, which is recorded as a failure.
TEST_P(BadPayloads, AreRefusedNamingTheLine) {
    const auto& c = GetParam();
    try {
        readRulePayload(c.text, c.behavior, c.format);
        ADD_FAILURE() << c.name << ": accepted";
    } catch (const ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
            << c.name << ": " << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadPayloads,
    ::testing::Values(
        BadPayload{"html_as_domains", "<html>\n<body>denied</body>\n", RuleBehavior::Domain,
                   RuleFormat::Text, "line 1 (<html>): not a domain"},
        BadPayload{"yaml_as_text", "payload:\n  - a.test\n", RuleBehavior::Domain, RuleFormat::Text,
                   "line 1 (payload:): not a domain"},
        BadPayload{"bad_range", "# list\n10.0.0.0/8\n300.1.1.1/8\n", RuleBehavior::IpCidr,
                   RuleFormat::Text, "line 3 (300.1.1.1/8): invalid address range"},
        BadPayload{"cut_yaml", "payload:\n  - 'a.test'\n  - 'b.te", RuleBehavior::Domain,
                   RuleFormat::Yaml, "YAML"},
        BadPayload{"no_payload", "rules:\n  - a.test\n", RuleBehavior::Domain, RuleFormat::Yaml,
                   "no payload list"},
        BadPayload{"not_a_mapping", "just text", RuleBehavior::Domain, RuleFormat::Yaml,
                   "not a YAML mapping"},
        BadPayload{"entry_not_text", "payload:\n  - [a, b]\n", RuleBehavior::Domain,
                   RuleFormat::Yaml, "entry 1 is not a text"},
        BadPayload{"classical_without_payload", "DOMAIN-SUFFIX\n", RuleBehavior::Classical,
                   RuleFormat::Text, "line 1 (DOMAIN-SUFFIX): expected TYPE,PAYLOAD"},
        BadPayload{"classical_with_target", "DOMAIN,a.test,DIRECT\n", RuleBehavior::Classical,
                   RuleFormat::Text, "unknown option 'DIRECT'"},
        BadPayload{"nested_rule_set", "RULE-SET,other\n", RuleBehavior::Classical, RuleFormat::Text,
                   "RULE-SET cannot be used inside a rule provider"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RulePayloads, TheRuleLimitHolds) {
    ProfileLimits limits;
    // All three names are valid, so only the limit of two can cause the refusal.
    limits.maxRules = 2;
    EXPECT_THROW(readRulePayload("a.test\nb.test\nc.test\n", RuleBehavior::Domain, RuleFormat::Text,
                                 {}, limits),
                 ConfigError);
}

// A provider's set as a refresh leaves it.
using SwappableSource = RuleHolder;

// The outer set is built and finished once, while its provider's content goes from nothing to one
// list and then to another. Each match has to read the holder afresh; a copy taken when the rule
// was added would keep giving the first answer.
TEST(RuleSetRules, MatchWhatTheProviderHoldsNow) {
    auto source = std::make_shared<SwappableSource>();
    RuleSet outer;
    outer.add(RuleType::Domain, "first.test", 1, false);
    outer.addRuleSet("ads", source, 2, false);
    outer.add(RuleType::Match, "", 3, false);
    outer.finish();

    RuleMatch m;
    // Nothing loaded yet: the rule is passed over.
    ASSERT_EQ(outer.match(toHost("ad.test"), nullptr, m), RuleSet::Outcome::Matched);
    // Target 3 is the final Match rule, reached because an empty holder counts as a miss and not
    // as an error.
    EXPECT_EQ(m.target, 3u);

    source->set(readRulePayload("+.ad.test\n", RuleBehavior::Domain, RuleFormat::Text).rules);
    ASSERT_EQ(outer.match(toHost("x.ad.test"), nullptr, m), RuleSet::Outcome::Matched);
    EXPECT_EQ(m.target, 2u);
    // The match reports the outer rule, with the provider's name as payload and that rule's
    // target. The entry inside the set that matched, +.ad.test, does not show.
    EXPECT_EQ(ruleTypeName(m.type), "RuleSet");
    EXPECT_EQ(m.payload, "ads");
    ASSERT_EQ(outer.match(toHost("first.test"), nullptr, m), RuleSet::Outcome::Matched);
    EXPECT_EQ(m.target, 1u);  // an earlier rule still wins

    // The new list takes the place of the old one and is not merged into it, so x.ad.test no
    // longer matches and falls to the last rule.
    source->set(readRulePayload("other.test\n", RuleBehavior::Domain, RuleFormat::Text).rules);
    ASSERT_EQ(outer.match(toHost("x.ad.test"), nullptr, m), RuleSet::Outcome::Matched);
    EXPECT_EQ(m.target, 3u);
}

// The need for an address comes from inside the provider's set, but the no-resolve flag of the
// outer rule decides whether the match stops to ask for it.
TEST(RuleSetRules, AnAddressSetResolvesUnlessTheRuleSaysNoResolve) {
    auto source = std::make_shared<SwappableSource>();
    source->set(readRulePayload("93.184.0.0/16\n", RuleBehavior::IpCidr, RuleFormat::Text).rules);
    for (const bool noResolve : {false, true}) {
        RuleSet outer;
        outer.addRuleSet("ranges", source, 1, noResolve);
        outer.add(RuleType::Match, "", 2, false);
        outer.finish();
        Metadata md = toHost("site.test");
        RuleMatch m;
        const auto first = outer.match(md, nullptr, m);
        // With no-resolve the set is passed over for a bare name and Match answers on the first
        // call, so there is no second pass to test.
        if (noResolve) {
            ASSERT_EQ(first, RuleSet::Outcome::Matched);
            EXPECT_EQ(m.target, 2u);
            continue;
        }
        ASSERT_EQ(first, RuleSet::Outcome::NeedsResolve);
        md.resolvedIp = make_address("93.184.216.34");
        ASSERT_EQ(outer.match(md, nullptr, m), RuleSet::Outcome::Matched);
        EXPECT_EQ(m.target, 1u);
        EXPECT_EQ(m.payload, "ranges");
    }
}

// A process rule inside a set must stop the outer match just as one in the profile would, or the
// program would never be looked up for it.
TEST(RuleSetRules, AClassicalSetWithProcessRulesAsksForTheProcess) {
    auto source = std::make_shared<SwappableSource>();
    source->set(
        readRulePayload("PROCESS-NAME,curl\n", RuleBehavior::Classical, RuleFormat::Text).rules);
    RuleSet outer;
    outer.addRuleSet("apps", source, 1, false);
    outer.add(RuleType::Match, "", 2, false);
    outer.finish();
    Metadata md = toHost("site.test");
    RuleMatch m;
    // No process is set yet, which is different from a known process that does not match: the wget
    // case below goes on to the Match rule instead of asking again.
    ASSERT_EQ(outer.match(md, nullptr, m), RuleSet::Outcome::NeedsProcess);
    md.process = std::make_shared<ProcessInfo>(ProcessInfo{"/usr/bin/curl", "curl"});
    ASSERT_EQ(outer.match(md, nullptr, m), RuleSet::Outcome::Matched);
    EXPECT_EQ(m.target, 1u);
    md.process = std::make_shared<ProcessInfo>(ProcessInfo{"/usr/bin/wget", "wget"});
    ASSERT_EQ(outer.match(md, nullptr, m), RuleSet::Outcome::Matched);
    EXPECT_EQ(m.target, 2u);
}

// A RULE-SET rule is useless without a source, so both ways of leaving it out are refused when the
// rule is added: the plain add(), which has no parameter for a source, and a null one. The text
// form must still parse to the type.
TEST(RuleSetRules, NeedTheirProvider) {
    RuleSet outer;
    EXPECT_THROW(outer.add(RuleType::RuleSet, "ads", 0, false), ConfigError);
    EXPECT_THROW(outer.addRuleSet("ads", nullptr, 0, false), ConfigError);
    RuleType t{};
    EXPECT_TRUE(ruleTypeFromText("RULE-SET", t));
    EXPECT_EQ(t, RuleType::RuleSet);
    EXPECT_FALSE(ruleTypeFromText("", t));
}

}  // namespace
