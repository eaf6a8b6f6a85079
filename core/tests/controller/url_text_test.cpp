/*
 * Checks how request targets become text: percent-decoding of single strings, then splitting a
 * whole target into path segments and query values. Decoding failures come back as an empty
 * optional, and the target parser passes them on by refusing the whole target.
 */
#include "controller/url_text.h"

#include <gtest/gtest.h>

namespace clash::controller {
namespace {

// An expected nullopt means the input must be refused, which is not the same as decoding to an
// empty string.
struct DecodeCase {
    const char* input;
    bool plusIsSpace;
    std::optional<std::string> expected;
};

class PercentDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(PercentDecodeTest, Decodes) {
    const auto& c = GetParam();
    EXPECT_EQ(percentDecode(c.input, c.plusIsSpace), c.expected) << c.input;
}

// The refused rows cover an escape cut short after zero or one digit, a non-hex character in
// either place, and an encoded NUL byte.
INSTANTIATE_TEST_SUITE_P(
    Table, PercentDecodeTest,
    ::testing::Values(DecodeCase{"HK%2001", false, "HK 01"},
                      DecodeCase{"%E6%97%A5%E6%9C%AC%2002", false, "日本 02"},  // UTF-8
                      DecodeCase{"%e6%97%a5", false, "日"},                     // lower-case hex
                      DecodeCase{"a+b", false, "a+b"},                          // path keeps '+'
                      DecodeCase{"a+b", true, "a b"},  // query: '+' is space
                      DecodeCase{"a%2Bb", true, "a+b"}, DecodeCase{"a%2Fb", false, "a/b"},
                      DecodeCase{"plain", false, "plain"}, DecodeCase{"", false, ""},
                      DecodeCase{"%", false, std::nullopt}, DecodeCase{"%4", false, std::nullopt},
                      DecodeCase{"abc%", false, std::nullopt},
                      DecodeCase{"%G1", false, std::nullopt},
                      DecodeCase{"%1G", false, std::nullopt},
                      DecodeCase{"%00", false, std::nullopt}));

// The path is split on '/' before escapes are decoded, so a%2Fb stays one segment holding "a/b".
// Decoding first would give four segments. The same order keeps the encoded '&', '=' or '?' of a
// query value from acting as a separator.
TEST(ParseTargetTest, SplitsSegmentsBeforeDecoding) {
    const auto t =
        parseTarget("/proxies/a%2Fb/delay?timeout=2900&url=http%3A%2F%2Fx.test%2F%3Fq%3D1");
    ASSERT_TRUE(t);
    ASSERT_EQ(t->segments.size(), 3u);
    EXPECT_EQ(t->segments[1], "a/b");
    EXPECT_EQ(t->segments[2], "delay");
    EXPECT_EQ(queryValue(*t, "timeout"), "2900");
    EXPECT_EQ(queryValue(*t, "url"), "http://x.test/?q=1");
    EXPECT_EQ(queryValue(*t, "missing"), std::nullopt);
}

// Empty segments are dropped, so doubled and trailing slashes change nothing and "/" yields no
// segments at all.
TEST(ParseTargetTest, RootAndEmptySegments) {
    const auto root = parseTarget("/");
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->segments.empty());
    const auto t = parseTarget("//configs/?force=false");
    ASSERT_TRUE(t);
    ASSERT_EQ(t->segments.size(), 1u);
    EXPECT_EQ(t->segments[0], "configs");
    EXPECT_EQ(queryValue(*t, "force"), "false");
}

// A key without '=' has an empty value, and an empty pair between two '&' is skipped.
TEST(ParseTargetTest, QueryEdgeCases) {
    const auto t = parseTarget("/logs?level&x=1&&level=debug#frag");
    ASSERT_TRUE(t);
    EXPECT_EQ(queryValue(*t, "level"), "");  // first one wins
    EXPECT_EQ(queryValue(*t, "x"), "1");
}

// A target must start with '/', so the absolute form is refused too. One bad escape, in path or
// query, refuses everything.
TEST(ParseTargetTest, RefusesBrokenTargets) {
    EXPECT_FALSE(parseTarget(""));
    EXPECT_FALSE(parseTarget("proxies"));
    EXPECT_FALSE(parseTarget("http://127.0.0.1/proxies"));
    EXPECT_FALSE(parseTarget("/proxies/%ZZ"));
    EXPECT_FALSE(parseTarget("/logs?level=%"));
    EXPECT_FALSE(parseTarget("/proxies/a%00b"));
}

}  // namespace
}  // namespace clash::controller
