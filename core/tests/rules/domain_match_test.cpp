// DOMAIN, DOMAIN-SUFFIX and DOMAIN-KEYWORD matching at the edges: case, dots, label
// boundaries, long and non-ASCII names, address destinations; and a comparison with a plain
// in-order matcher over generated rule lists, where the first matching rule must win.
#include "config/config_error.h"
#include "outbound/outbound.h"
#include "rules/rule_set.h"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

using namespace clash;
using boost::asio::ip::make_address;

namespace {

// Checks which rule of a list wins for a given destination. build() adds a list of these type and
// payload pairs to a RuleSet and numbers them from 1 through the target, and winner() runs a match
// and hands that number back, with 0 for no match. The table cases compare it with a fixed number,
// and the generated lists compare it with referenceWinner(), a slow matcher that tries the rules
// one by one. Other tests cover refused keys, address destinations, the reported payload and
// memory use. No state is shared between tests, and a set must be finished before it is matched.
struct Spec {
    RuleType type;
    std::string payload;
};

// Targets start at 1, so 0 stays free to mean that no rule matched. The target is therefore the
// rule's position, which lets a test tell two rules with the same payload apart.
RuleSet build(const std::vector<Spec>& rules) {
    RuleSet set;
    std::uint32_t target = 1;
    for (const auto& r : rules)
        set.add(r.type, r.payload, target++, true);
    // Comes after the last add and before any match or memory measurement.
    set.finish();
    return set;
}

// Leaves destination.ip unset, so the destination counts as a name even when the text looks like
// an address.
Metadata toHost(std::string host, std::uint16_t port = 443) {
    Metadata md;
    md.destination.host = std::move(host);
    md.destination.port = port;
    md.sourceIp = make_address("127.0.0.1");
    return md;
}

// The 1-based position of the winning rule (targets are numbered so), 0 for no match.
std::uint32_t winner(const RuleSet& set, const Metadata& md) {
    RuleMatch m;
    // No test here expects name resolution. If a set asked for it, the check below would fail the
    // test and the function would return 0.
    const auto outcome = set.match(md, nullptr, m);
    EXPECT_NE(outcome, RuleSet::Outcome::NeedsResolve);
    return outcome == RuleSet::Outcome::Matched ? m.target : 0;
}

// Returns an empty string for n = 0. It is defined above the constants because their initialisers
// call it.
std::string repeat(const std::string& part, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += part;
    return out;
}

// One row of the table. The name becomes part of the gtest test name, so it must be unique and
// consist of letters, digits and underscores.
struct EdgeCase {
    const char* name;
    std::vector<Spec> rules;
    std::string host;
    std::uint32_t expected;  // 1-based rule, 0 = none
};

// gtest finds this through argument-dependent lookup and prints the case name; without it, a
// failure would show the struct's raw bytes.
void PrintTo(const EdgeCase& c, std::ostream* os) {
    *os << c.name;
}

class DomainEdges : public ::testing::TestWithParam<EdgeCase> {};

// Builds a new set for each row, so a row can't be affected by the rules of another.
TEST_P(DomainEdges, FirstMatchingRuleWins) {
    const auto& c = GetParam();
    const RuleSet set = build(c.rules);
    EXPECT_EQ(winner(set, toHost(c.host)), c.expected) << c.name << " host '" << c.host << "'";
}

// 63 characters is the longest label DNS allows. The constants below are built from this one, so
// their order matters: 4 * 63 + 3 dots makes 255, and dropping two characters leaves 253.
const std::string kLongLabel = repeat("x", 63);
// Four 63-character labels and the dots between them: a 255-character name.
const std::string kTooLong = kLongLabel + "." + kLongLabel + "." + kLongLabel + "." + kLongLabel;
// The longest suffix a rule can name: 253 characters.
const std::string kLongestKey = kTooLong.substr(2);

// A suffix must start at a label boundary: "badexample.com" ends in "example.com", but the
// character before it is 'd', not a dot, so the result is 0. Trailing dots of a host are dropped,
// which leaves nothing of "..."; the suffix rule misses and Match wins as rule 2. Length limits
// apply to keys, not hosts: "abc." plus the 253-character key is a 257-character host and still
// matches. In many_labels the rule has 61 labels and the host 101, so a lookup that stopped after
// a few labels would miss it.
INSTANTIATE_TEST_SUITE_P(
    Table, DomainEdges,
    ::testing::Values(
        // Case and dots.
        EdgeCase{"upper_host", {{RuleType::DomainSuffix, "example.com"}}, "WWW.EXAMPLE.COM", 1},
        EdgeCase{"upper_rule", {{RuleType::DomainSuffix, "EXAMPLE.Com"}}, "www.example.com", 1},
        EdgeCase{"upper_exact", {{RuleType::Domain, "Example.COM"}}, "eXample.com", 1},
        EdgeCase{
            "trailing_dot_host", {{RuleType::DomainSuffix, "example.com"}}, "a.example.com.", 1},
        EdgeCase{
            "trailing_dots_host_exact", {{RuleType::Domain, "example.com"}}, "example.com..", 1},
        EdgeCase{"trailing_dot_rule", {{RuleType::Domain, "example.com."}}, "example.com", 1},
        EdgeCase{
            "leading_dot_rule", {{RuleType::DomainSuffix, ".example.com"}}, "www.example.com", 1},
        EdgeCase{"leading_dot_rule_itself",
                 {{RuleType::DomainSuffix, ".example.com"}},
                 "example.com",
                 1},
        EdgeCase{
            "only_dots_host", {{RuleType::DomainSuffix, "com"}, {RuleType::Match, ""}}, "...", 2},
        EdgeCase{
            "empty_inner_label", {{RuleType::DomainSuffix, "example.com"}}, "a..example.com", 1},
        // Label boundaries.
        EdgeCase{"suffix_itself", {{RuleType::DomainSuffix, "example.com"}}, "example.com", 1},
        EdgeCase{
            "suffix_deep", {{RuleType::DomainSuffix, "example.com"}}, "a.b.c.d.e.example.com", 1},
        EdgeCase{
            "suffix_partial_label", {{RuleType::DomainSuffix, "example.com"}}, "badexample.com", 0},
        EdgeCase{"suffix_partial_label_deep",
                 {{RuleType::DomainSuffix, "example.com"}},
                 "www.badexample.com",
                 0},
        EdgeCase{"suffix_in_middle",
                 {{RuleType::DomainSuffix, "example.com"}},
                 "example.com.evil.net",
                 0},
        EdgeCase{"suffix_shorter_tld", {{RuleType::DomainSuffix, "example.com"}}, "example.co", 0},
        EdgeCase{"suffix_longer_tld", {{RuleType::DomainSuffix, "example.co"}}, "example.com", 0},
        EdgeCase{"tld_rule", {{RuleType::DomainSuffix, "cn"}}, "a.b.cn", 1},
        EdgeCase{"tld_rule_not_prefix", {{RuleType::DomainSuffix, "cn"}}, "cnn.com", 0},
        EdgeCase{"tld_rule_not_label_end", {{RuleType::DomainSuffix, "cn"}}, "acn", 0},
        EdgeCase{"exact_not_sub", {{RuleType::Domain, "example.com"}}, "www.example.com", 0},
        EdgeCase{"exact_not_parent", {{RuleType::Domain, "www.example.com"}}, "example.com", 0},
        // First match in profile order, across kinds and depths.
        EdgeCase{
            "deeper_rule_first",
            {{RuleType::DomainSuffix, "www.example.com"}, {RuleType::DomainSuffix, "example.com"}},
            "a.www.example.com",
            1},
        EdgeCase{
            "shallower_rule_first",
            {{RuleType::DomainSuffix, "example.com"}, {RuleType::DomainSuffix, "www.example.com"}},
            "a.www.example.com",
            1},
        EdgeCase{
            "deeper_rule_first_other_branch",
            {{RuleType::DomainSuffix, "www.example.com"}, {RuleType::DomainSuffix, "example.com"}},
            "mail.example.com",
            2},
        EdgeCase{"suffix_before_exact",
                 {{RuleType::DomainSuffix, "example.com"}, {RuleType::Domain, "www.example.com"}},
                 "www.example.com",
                 1},
        EdgeCase{"exact_before_suffix",
                 {{RuleType::Domain, "www.example.com"}, {RuleType::DomainSuffix, "example.com"}},
                 "www.example.com",
                 1},
        EdgeCase{"keyword_before_suffix",
                 {{RuleType::DomainKeyword, "ample"}, {RuleType::DomainSuffix, "example.com"}},
                 "example.com",
                 1},
        EdgeCase{"suffix_before_keyword",
                 {{RuleType::DomainSuffix, "example.com"}, {RuleType::DomainKeyword, "ample"}},
                 "example.com",
                 1},
        EdgeCase{
            "keyword_upper_host", {{RuleType::DomainKeyword, "Tracker"}}, "ADS.TRACKER.NET", 1},
        EdgeCase{
            "duplicate_rule_first",
            {{RuleType::DomainSuffix, "example.com"}, {RuleType::DomainSuffix, "EXAMPLE.com."}},
            "example.com",
            1},
        // Names that were never converted to punycode are compared byte for byte, ASCII letters
        // without case; punycode names are plain ASCII.
        EdgeCase{
            "utf8_name", {{RuleType::DomainSuffix, "bücher.example"}}, "WWW.bücher.example", 1},
        EdgeCase{
            "utf8_other_name", {{RuleType::DomainSuffix, "bücher.example"}}, "bucher.example", 0},
        EdgeCase{"punycode_name",
                 {{RuleType::DomainSuffix, "xn--bcher-kva.example"}},
                 "WWW.XN--BCHER-KVA.EXAMPLE",
                 1},
        // Long names: a rule key is at most 253 characters; a longer host still matches suffix
        // and keyword rules on its tail.
        EdgeCase{"longest_key_exact", {{RuleType::Domain, kLongestKey}}, kLongestKey, 1},
        EdgeCase{
            "longest_key_suffix", {{RuleType::DomainSuffix, kLongestKey}}, "a." + kLongestKey, 1},
        EdgeCase{"longest_key_in_too_long_host",
                 {{RuleType::DomainSuffix, kLongestKey}},
                 "abc." + kLongestKey,
                 1},
        EdgeCase{"too_long_host_suffix",
                 {{RuleType::DomainSuffix, "example.com"}},
                 kTooLong + ".example.com",
                 1},
        EdgeCase{"too_long_host_keyword",
                 {{RuleType::DomainKeyword, "tracker"}, {RuleType::Match, ""}},
                 kTooLong + ".tracker.example",
                 1},
        EdgeCase{"huge_host_no_dots",
                 {{RuleType::DomainSuffix, "example.com"}, {RuleType::Match, ""}},
                 repeat("a", 5000),
                 2},
        EdgeCase{"huge_host_suffix",
                 {{RuleType::DomainSuffix, "example.com"}},
                 repeat("a.", 2000) + "example.com",
                 1},
        EdgeCase{
            "many_labels",
            {{RuleType::DomainSuffix, repeat("a.", 60) + "a"}, {RuleType::DomainSuffix, "b.a"}},
            repeat("a.", 100) + "a",
            1},
        // Empty labels: every dot starts a suffix to look up, more than half the name's length.
        EdgeCase{"many_empty_labels",
                 {{RuleType::DomainSuffix, "x" + repeat(".", 200) + "y"}},
                 "z.x" + repeat(".", 200) + "y",
                 1},
        EdgeCase{"many_empty_labels_longest_key",
                 {{RuleType::DomainSuffix, "x" + repeat(".", 251) + "y"}},
                 "." + ("x" + repeat(".", 251) + "y"),
                 1},
        EdgeCase{"many_labels_miss",
                 {{RuleType::DomainSuffix, repeat("a.", 60) + "b"}},
                 repeat("a.", 100) + "a",
                 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers both ends of the allowed key length. The set is never finished or matched, since the
// refusal must come from add() itself.
TEST(DomainRules, KeysLongerThanADomainNameAreRefused) {
    RuleSet s;
    // 255 characters, two over the limit.
    EXPECT_THROW(s.add(RuleType::DomainSuffix, kTooLong, 0, false), ConfigError);
    // Nothing is left of this key once its dots are removed, and an empty key is refused.
    EXPECT_THROW(s.add(RuleType::Domain, "..", 0, false), ConfigError);
    // Exactly 253 characters, so the limit itself is still allowed.
    EXPECT_NO_THROW(s.add(RuleType::Domain, kLongestKey, 0, false));
}

TEST(DomainRules, AddressDestinationsSkipNameRules) {
    const RuleSet set = build({{RuleType::Domain, "10.0.0.1"},
                               {RuleType::DomainSuffix, "0.1"},
                               {RuleType::DomainKeyword, "10"},
                               {RuleType::IpCidr, "10.0.0.0/8"},
                               {RuleType::Match, ""}});
    // Sets the address and leaves the host empty, the reverse of toHost().
    Metadata md;
    md.destination.ip = make_address("10.0.0.1");
    md.destination.port = 80;
    md.sourceIp = make_address("127.0.0.1");
    EXPECT_EQ(winner(set, md), 4u);
    md.destination.ip = make_address("::ffff:10.0.0.1");
    EXPECT_EQ(winner(set, md), 4u);
    md.destination.ip = make_address("192.0.2.1");
    EXPECT_EQ(winner(set, md), 5u);
    // The same text as a name is a name.
    EXPECT_EQ(winner(set, toHost("10.0.0.1")), 1u);
}

// The reported payload is the rule's key after normalising, in lower case and without outer dots.
// It is neither the text as written in the profile nor the host that matched.
TEST(DomainRules, MatchedPayloadIsTheRulesOwnText) {
    const RuleSet set = build({{RuleType::DomainSuffix, ".Example.COM."}});
    RuleMatch m;
    ASSERT_EQ(set.match(toHost("A.EXAMPLE.COM"), nullptr, m), RuleSet::Outcome::Matched);
    EXPECT_EQ(m.payload, "example.com");
    EXPECT_EQ(ruleTypeName(m.type), "DomainSuffix");
}

// Reference: the rules in order, each checked on its own.
std::uint32_t referenceWinner(const std::vector<Spec>& rules, const std::string& rawHost) {
    std::string host = rawHost;
    for (char& c : host)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    // Drops all trailing dots, so "a.com." and "a.com" give the same result, as the rule set is
    // expected to do.
    while (!host.empty() && host.back() == '.')
        host.pop_back();
    for (std::size_t i = 0; i < rules.size(); ++i) {
        // The key is lowered but its dots are kept. That is enough for the generated rules, which
        // have no leading or trailing dots.
        std::string key = rules[i].payload;
        for (char& c : key)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        bool hit = false;
        switch (rules[i].type) {
            case RuleType::Domain:
                hit = host == key;
                break;
            case RuleType::DomainSuffix:
                // The host must equal the key or have a dot right before it. For key "cd", host
                // "a.cd" has '.' at index 4 - 2 - 1 = 1 and hits, while "acd" has 'a' at index 0
                // and misses. The size test comes first because the subtraction would wrap around
                // for a host no longer than the key.
                hit = host == key || (host.size() > key.size() && host.ends_with(key) &&
                                      host[host.size() - key.size() - 1] == '.');
                break;
            case RuleType::DomainKeyword:
                // A keyword may sit anywhere in the name, including across a dot.
                hit = host.find(key) != std::string::npos;
                break;
            // Other rule types never hit here, so the reference is valid only for lists of the
            // three name kinds.
            default:
                break;
        }
        // Returning at the first hit gives profile order, and i + 1 matches the numbering in
        // build().
        if (hit)
            return static_cast<std::uint32_t>(i + 1);
    }
    return 0;
}

TEST(DomainRules, AgreesWithInOrderMatchingOnGeneratedRules) {
    // A small alphabet of labels so that rules nest, repeat and overlap a lot.
    const std::vector<std::string> labels = {"a", "b", "cd", "Cd", "www", "x1", "com", "net"};
    // The seed is fixed and the standard defines the output of mt19937. Numbers are drawn with %
    // instead of a library distribution, so the same rules and hosts come up on each run and
    // platform, and a failure can be repeated.
    std::mt19937 gen(20261215);
    // Joins 1 to maxLabels random labels with dots. "cd" and "Cd" are both in the list, so names
    // that differ only in case turn up as well.
    auto name = [&](std::size_t maxLabels) {
        std::string s;
        const std::size_t n = 1 + gen() % maxLabels;
        for (std::size_t i = 0; i < n; ++i)
            s += (i ? "." : "") + labels[gen() % labels.size()];
        return s;
    };
    // 40 rule lists with 300 hosts each, 12,000 comparisons in all.
    for (int round = 0; round < 40; ++round) {
        std::vector<Spec> rules;
        const std::size_t count = 1 + gen() % 300;
        for (std::size_t i = 0; i < count; ++i) {
            // Values 0 to 5 give a suffix rule, 6 to 8 an exact rule and 9 a keyword. Keywords
            // such as "a" hit a large share of the hosts, so more of them would hide the rules
            // that follow.
            const unsigned kind = gen() % 10;
            if (kind < 6)
                rules.push_back({RuleType::DomainSuffix, name(4)});
            else if (kind < 9)
                rules.push_back({RuleType::Domain, name(4)});
            else
                rules.push_back({RuleType::DomainKeyword, labels[gen() % labels.size()]});
        }
        const RuleSet set = build(rules);
        for (int q = 0; q < 300; ++q) {
            // Hosts have up to six labels and rules up to four, so suffix rules are also tested
            // against deeper names.
            std::string host = name(6);
            // About one host in eight gets a trailing dot, which must not change the winner.
            if (gen() % 8 == 0)
                host += ".";
            // Stops at the first difference; the round and host in the message identify the case.
            ASSERT_EQ(winner(set, toHost(host)), referenceWinner(rules, host))
                << "round " << round << " host " << host;
        }
    }
}

}  // namespace

namespace {

// The index costs about ten bytes per rule at any count, not up to twice that when the count
// lies just above a power of two.
TEST(DomainRules, IndexSizeFollowsTheRuleCount) {
    // 33000 and 70000 lie just above 32768 and 65536, where a table that doubles in size would be
    // about half empty. 1000 and 131000 lie just below a power of two, where such a table would be
    // nearly full.
    for (const std::uint32_t n : {1000u, 33000u, 70000u, 131000u}) {
        RuleSet s;
        std::size_t keyBytes = 0;
        for (std::uint32_t i = 0; i < n; ++i) {
            // The number makes each key unique, so no two rules can share an entry.
            const std::string key = "host" + std::to_string(i) + ".example";
            keyBytes += key.size();
            // The target is the same for all rules because this test never matches anything.
            s.add(RuleType::DomainSuffix, key, 1, false);
        }
        s.finish();
        const std::size_t records = 12 * std::size_t{n};  // offset, length, kind, flags, target
        // The limit is the records, the key text and 11 bytes per rule for the index. For n = 1000
        // the keys take 14,890 bytes ("host0.example" is 13), so the limit is 12,000 + 14,890 +
        // 11,000 = 37,890. Any field added to the record uses up this margin and needs the 12
        // above to be raised.
        EXPECT_LE(s.memoryBytes(), records + keyBytes + 11 * std::size_t{n}) << n << " rules";
    }
}

}  // namespace
