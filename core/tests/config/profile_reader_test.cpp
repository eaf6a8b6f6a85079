// The event reader against the document path (loadBoundedYaml, then parseProfile): the same
// profile from the same text, the same refusals, and the YAML bounds kept.
#include "config/profile_reader.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <sstream>

namespace clash {
namespace {

// A file that cannot be opened gives an empty text, so a wrong data path shows up as a refused
// profile and not as an error here.
std::string readData(const std::string& name) {
    std::ifstream in(std::string(CONFIG_TEST_DATA) + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A node's content without its layout (yaml-cpp's Dump keeps flow or block style).
std::string shape(const YAML::Node& n) {
    // Scalars are quoted and nulls are not, so the text 'null' and a real null stay distinct: {a:
    // [1, ~]} becomes {'a':['1',~,],}. Map entries keep their order, so two maps with the same
    // keys in another order differ.
    switch (n.Type()) {
        case YAML::NodeType::Scalar:
            return "'" + n.Scalar() + "'";
        case YAML::NodeType::Sequence: {
            std::string out = "[";
            for (const auto& item : n)
                out += shape(item) + ",";
            return out + "]";
        }
        case YAML::NodeType::Map: {
            std::string out = "{";
            for (const auto& kv : n)
                out += shape(kv.first) + ":" + shape(kv.second) + ",";
            return out + "}";
        }
        default:
            return "~";
    }
}

// Returns the message of a ConfigError, or a marker when the text is read. An exception of another
// type passes through and fails the test, so a raw parser error cannot pass for a proper refusal.
std::string refusal(const std::string& text, const ProfileLimits& limits = {}) {
    try {
        readProfile(text, {}, limits);
    } catch (const ConfigError& e) {
        return e.what();
    }
    return "(accepted)";
}

void expectSameRules(const std::vector<RuleSpec>& a, const std::vector<RuleSpec>& b) {
    // The size check leaves this function on a mismatch, which keeps the loop from indexing past
    // the end of b.
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].type, b[i].type) << i;
        EXPECT_EQ(a[i].payload, b[i].payload) << i;
        EXPECT_EQ(a[i].target, b[i].target) << i;
        EXPECT_EQ(a[i].noResolve, b[i].noResolve) << i;
        EXPECT_EQ(a[i].index, b[i].index) << i;
    }
}

// Runs one text through both readers. The proxy nodes are compared through shape(), because the
// two may keep a different flow or block style for equal content.
TEST(ProfileReader, ReadsTheSameProfileAsTheDocumentPath) {
    const std::string text = readData("good.yaml");
    const ProfileText read = readProfile(text);
    const Profile reference = parseProfile(loadBoundedYaml(text));
    expectSameRules(read.profile.rules, reference.rules);
    ASSERT_EQ(read.profile.proxies.size(), reference.proxies.size());
    for (std::size_t i = 0; i < reference.proxies.size(); ++i) {
        EXPECT_EQ(read.profile.proxies[i].name, reference.proxies[i].name);
        EXPECT_EQ(shape(read.profile.proxies[i].node), shape(reference.proxies[i].node));
    }
    ASSERT_EQ(read.profile.groups.size(), reference.groups.size());
    for (std::size_t i = 0; i < reference.groups.size(); ++i) {
        EXPECT_EQ(read.profile.groups[i].name, reference.groups[i].name);
        EXPECT_EQ(read.profile.groups[i].members, reference.groups[i].members);
        EXPECT_EQ(read.profile.groups[i].interval, reference.groups[i].interval);
    }
    // The fixed count stops two equally empty results from passing as agreement.
    EXPECT_EQ(read.profile.rules.size(), 9u);
}

TEST(ProfileReader, TheDocumentKeepsEverySectionButTheRules) {
    const ProfileText read = readProfile(readData("good.yaml"));
    EXPECT_TRUE(read.root["dns"]["enable"].as<bool>());
    EXPECT_EQ(read.root["mode"].Scalar(), "global");
    // The rules go straight into the profile and are left out of the document, so code that needs
    // them must use profile.rules and not root.
    EXPECT_FALSE(read.root["rules"]);
}

TEST(ProfileReader, AFlowStyleRuleListIsRead) {
    const auto read = readProfile("rules: [ 'DOMAIN,a.com,DIRECT', \"MATCH,DIRECT\" ]\n");
    ASSERT_EQ(read.profile.rules.size(), 2u);
    EXPECT_EQ(read.profile.rules[0].payload, "a.com");
    EXPECT_EQ(read.profile.rules[1].type, "MATCH");
}

// An alias inside the list has to be looked up among anchors set before it, and it takes a place
// in the numbering like a written rule: the rule after it has index 1.
TEST(ProfileReader, ARuleMayBeAnAliasOfAText) {
    const auto read = readProfile("x: &r DOMAIN,a.com,DIRECT\nrules:\n  - *r\n  - MATCH,DIRECT\n");
    ASSERT_EQ(read.profile.rules.size(), 2u);
    EXPECT_EQ(read.profile.rules[0].payload, "a.com");
    EXPECT_EQ(read.profile.rules[1].index, 1u);
}

// An anchored list may be used again further on, so its content must remain available to the alias
// as well as give the rules.
TEST(ProfileReader, AnAnchoredRuleListIsReadThroughTheDocument) {
    const auto read = readProfile("rules: &all\n  - MATCH,DIRECT\nagain: *all\n");
    ASSERT_EQ(read.profile.rules.size(), 1u);
    EXPECT_EQ(read.root["again"][0].Scalar(), "MATCH,DIRECT");
}

// The key counts at the top level alone. If the match ignored depth, the entry under dns would be
// parsed as a rule and refused.
TEST(ProfileReader, RulesUnderAnotherKeyAreNotTheProfilesRules) {
    const auto read = readProfile("dns:\n  rules:\n    - not a rule\nrules:\n  - MATCH,DIRECT\n");
    ASSERT_EQ(read.profile.rules.size(), 1u);
    EXPECT_EQ(read.root["dns"]["rules"][0].Scalar(), "not a rule");
}

// Messages count rules from 1, whereas RuleSpec::index counts from 0. The last case reaches a
// mapping through an alias, which must be refused like one written in place.
TEST(ProfileReader, AListAsARuleIsRefused) {
    EXPECT_EQ(refusal("rules:\n  - MATCH,DIRECT\n  - [DOMAIN, a.com, DIRECT]\n"),
              "rule 2 is not a text");
    EXPECT_EQ(refusal("rules:\n  - {DOMAIN: a.com}\n"), "rule 1 is not a text");
    EXPECT_EQ(refusal("m: &m {a: b}\nrules:\n  - *m\n"), "rule 1 is not a text");
}

TEST(ProfileReader, RulesThatAreNotAListAreRefused) {
    EXPECT_EQ(refusal("rules: {a: b}\n"), "rules must be a list");
    // A key with no value is null, which is taken as an empty list and not as a wrong type.
    EXPECT_EQ(refusal("rules:\n"), "(accepted)");
}

TEST(ProfileReader, TheRuleLimitHolds) {
    ProfileLimits limits;
    limits.maxRules = 2;
    // The limit is inclusive: two rules pass with maxRules at 2, and the third is refused. The two
    // texts also cover both the flow and the block style.
    EXPECT_EQ(refusal("rules: ['MATCH,DIRECT', 'MATCH,DIRECT']\n", limits), "(accepted)");
    EXPECT_EQ(refusal("rules:\n  - MATCH,DIRECT\n  - MATCH,DIRECT\n  - MATCH,DIRECT\n", limits),
              "too many rules");
}

TEST(ProfileReader, ABadRuleIsNamed) {
    EXPECT_EQ(refusal("rules:\n  - MATCH,DIRECT\n  - DOMAIN,a.com\n"),
              "rule 2 (DOMAIN,a.com): expected TYPE,PAYLOAD,TARGET");
}

TEST(ProfileReader, TheBoundsHoldInsideTheRuleList) {
    EXPECT_NE(refusal(readData("alias_bomb.yaml")).find("too many aliases"), std::string::npos);
    // The 100 brackets come after the rule list has ended, which shows that the depth bound still
    // applies once the reader has left the rules.
    EXPECT_NE(refusal("rules:\n  - MATCH,DIRECT\nx: " + std::string(100, '[') +
                      std::string(100, ']') + "\n")
                  .find("nests deeper"),
              std::string::npos);
    EXPECT_NE(refusal("rules: ['MATCH,DIRECT'\n").find("YAML error"), std::string::npos);
    YamlLimits small;
    // Twenty rules against a budget of ten nodes: entries of the rule list count towards the bound
    // even though they never become part of the document.
    small.maxExpandedNodes = 10;
    std::string many = "rules:\n";
    for (int i = 0; i < 20; ++i)
        many += "  - MATCH,DIRECT\n";
    EXPECT_THROW(readProfile(many, small), ConfigError);
}

// The "---" line starts a second document with another target, so DIRECT shows that its rules
// neither replace nor extend the first ones.
TEST(ProfileReader, OnlyTheFirstDocumentIsRead) {
    const auto read = readProfile("rules: ['MATCH,DIRECT']\n---\nrules: ['MATCH,REJECT']\n");
    ASSERT_EQ(read.profile.rules.size(), 1u);
    EXPECT_EQ(read.profile.rules[0].target, "DIRECT");
}

// An empty text and a bare scalar both lack a mapping at the top and get the same message.
TEST(ProfileReader, AnEmptyTextIsNotAProfile) {
    EXPECT_EQ(refusal(""), "the profile is not a YAML mapping");
    EXPECT_EQ(refusal("just text\n"), "the profile is not a YAML mapping");
}

// The node builder behind loadBoundedYaml reads scalars as yaml-cpp's own parser does.
TEST(YamlNodeBuilder, NullsRepeatedKeysAndAliasesAsYamlLoad) {
    // Mixes plain nulls, a missing value, quoted look-alikes that must stay texts, a repeated key
    // and an alias. The expected results come from YAML::Load and not from constants, so the
    // builder has to follow the library even where a key is given twice.
    const std::string text =
        "a: ~\nb: null\nc:\nd: 'null'\ne: \"~\"\nf: 1\nf: 2\ng: &g {x: 1}\nh: *g\n"
        "i: [1, {j: k}]\n";
    const YAML::Node built = loadBoundedYaml(text);
    const YAML::Node loaded = YAML::Load(text);
    for (const char* key : {"a", "b", "c", "d", "e"})
        EXPECT_EQ(built[key].IsNull(), loaded[key].IsNull()) << key;
    EXPECT_EQ(built["f"].as<int>(), loaded["f"].as<int>());
    EXPECT_EQ(built.size(), loaded.size());
    EXPECT_EQ(built["h"]["x"].as<int>(), 1);
    EXPECT_EQ(shape(built), shape(loaded));
}

}  // namespace
}  // namespace clash
