/*
 * Checks the text that goes into a subscription download: the YAML profile built from a JSON list
 * of nodes, the percent-encoding of names, and the two header values. Profiles are parsed back
 * with yaml-cpp and compared as data, so quoting style may change as long as the values survive.
 * Encoded names and headers are compared as exact strings, because clients read them literally.
 */
#include "subscription_profile.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace orvane::devservice {
namespace {

// Reads the members of the first group in order; the profiles here have their selectable group at
// index 0.
std::vector<std::string> groupProxies(const YAML::Node& profile) {
    std::vector<std::string> out;
    for (const auto& p : profile["proxy-groups"][0]["proxies"])
        out.push_back(p.as<std::string>());
    return out;
}

TEST(SubscriptionProfile, WithoutNodesTheGroupOffersDirect) {
    const YAML::Node profile = YAML::Load(buildProfileYaml(Json::array(), {"MATCH,Proxy"}));
    // With no nodes the key must still hold an empty list, not null or nothing. DIRECT keeps the
    // group from being empty, so the rule that points to it still has a target.
    ASSERT_TRUE(profile["proxies"].IsSequence());
    EXPECT_EQ(profile["proxies"].size(), 0u);
    ASSERT_EQ(profile["proxy-groups"].size(), 1u);
    EXPECT_EQ(profile["proxy-groups"][0]["name"].as<std::string>(), "Proxy");
    EXPECT_EQ(profile["proxy-groups"][0]["type"].as<std::string>(), "select");
    EXPECT_EQ(groupProxies(profile), std::vector<std::string>{"DIRECT"});
    ASSERT_EQ(profile["rules"].size(), 1u);
    EXPECT_EQ(profile["rules"][0].as<std::string>(), "MATCH,Proxy");
}

TEST(SubscriptionProfile, NodesKeepTheirFieldsAndTypes) {
    // One node with a value of each kind: text, integer, boolean, fraction, nested object, list
    // and null.
    const Json nodes = Json::parse(R"([
        {"name": "ss-local", "type": "ss", "server": "127.0.0.1", "port": 8388, "cipher": "aes-128-gcm",
         "password": "123", "udp": true, "plugin-opts": {"mode": "tls", "n": 1.5}, "alpn": ["h2", "http/1.1"],
         "skip": null}
    ])");
    const YAML::Node profile = YAML::Load(buildProfileYaml(nodes, {"MATCH,Proxy"}));
    const YAML::Node node = profile["proxies"][0];
    EXPECT_EQ(node["name"].as<std::string>(), "ss-local");
    EXPECT_EQ(node["port"].as<int>(), 8388);
    EXPECT_EQ(node["udp"].as<bool>(), true);
    // A numeric-looking text stays a quoted text.
    EXPECT_EQ(node["password"].Tag(), "!");
    // Reading as text gives "123" with or without quotes, so only the tag check above tells the
    // two apart.
    EXPECT_EQ(node["password"].as<std::string>(), "123");
    EXPECT_EQ(node["plugin-opts"]["mode"].as<std::string>(), "tls");
    EXPECT_DOUBLE_EQ(node["plugin-opts"]["n"].as<double>(), 1.5);
    EXPECT_EQ(node["alpn"][1].as<std::string>(), "http/1.1");
    // A null field is written out as null; a dropped key would not pass.
    EXPECT_TRUE(node["skip"].IsNull());
    EXPECT_EQ(groupProxies(profile), (std::vector<std::string>{"ss-local", "DIRECT"}));
}

TEST(SubscriptionProfile, AwkwardNamesSurviveTheRoundTrip) {
    // Each is plain text that YAML could read as something else without quotes or escapes: a
    // boolean, a number, a mapping, a comment, a list item, an alias, an anchor or a tag. The
    // outer blanks of the last would be trimmed.
    const std::vector<std::string> names{"yes",      "123",  "a: b",        "#hash",     "- dash",
                                         "quote\"d", "[x]",  "{y}",         "香港 01",   "*alias",
                                         "&anchor",  "!tag", "back\\slash", "  spaced  "};
    Json nodes = Json::array();
    for (std::size_t i = 0; i < names.size(); ++i)
        nodes.push_back(Json{
            {"name", names[i]}, {"type", "socks5"}, {"server", "127.0.0.1"}, {"port", 1000 + i}});
    const YAML::Node profile = YAML::Load(buildProfileYaml(nodes, {"MATCH,Proxy"}));
    ASSERT_EQ(profile["proxies"].size(), names.size());
    // Groups refer to nodes by name, so both places must give back the same text; a name escaped
    // differently in one of them would point to no node.
    std::vector<std::string> expectedGroup = names;
    expectedGroup.push_back("DIRECT");
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(profile["proxies"][i]["name"].as<std::string>(), names[i]);
    EXPECT_EQ(groupProxies(profile), expectedGroup);
}

struct EncodeCase {
    std::string in;
    std::string out;
};

// GoogleTest finds this by argument type and uses it to show a case. It prints the encoded side,
// since the input may hold a NUL or a line break.
void PrintTo(const EncodeCase& c, std::ostream* os) {
    *os << '"' << c.out << '"';
}

class PercentEncode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(PercentEncode, Table) {
    EXPECT_EQ(percentEncode(GetParam().in), GetParam().out);
}

// Non-ASCII text is encoded byte by byte: three characters of three UTF-8 bytes become nine
// escapes. The apostrophe is escaped because it separates the parts of UTF-8''name. The last case
// passes its length, as the NUL would otherwise end the string.
INSTANTIATE_TEST_SUITE_P(Table, PercentEncode,
                         ::testing::Values(EncodeCase{"", ""}, EncodeCase{"abcXYZ019", "abcXYZ019"},
                                           EncodeCase{"a b", "a%20b"}, EncodeCase{"a+b", "a%2Bb"},
                                           EncodeCase{"x'y", "x%27y"}, EncodeCase{"%", "%25"},
                                           EncodeCase{"a;b=c\"", "a%3Bb%3Dc%22"},
                                           EncodeCase{"Orvane加速器",
                                                      "Orvane%E5%8A%A0%E9%80%9F%E5%99%A8"},
                                           EncodeCase{"-._~!#$&^`|", "-._~!#$&^`|"},
                                           EncodeCase{std::string("\0\n", 2), "%00%0A"}));

TEST(SubscriptionHeaders, Forms) {
    // A blank becomes %20, not '+', which would stay a plus sign in a file name.
    EXPECT_EQ(contentDisposition("My Sub"), "attachment; filename*=UTF-8''My%20Sub");
    // Four different numbers, so swapped arguments would show.
    EXPECT_EQ(subscriptionUserinfo(1, 2, 10, 100), "upload=1; download=2; total=10; expire=100");
}

}  // namespace
}  // namespace orvane::devservice
