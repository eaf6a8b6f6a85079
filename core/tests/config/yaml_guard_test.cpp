// Hostile YAML against the bounded reader: each shape is refused with a message naming the
// bound, after reading only up to it, and documents inside the bounds still load.
#include "config/yaml_guard.h"
#include "config/config_error.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <functional>

using namespace clash;

namespace {

// Reserves the whole size first, as some texts here are built from millions of units.
std::string repeat(std::string_view unit, std::size_t times) {
    std::string out;
    out.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        out += unit;
    return out;
}

// Writes one "a:" per level, each two spaces deeper, and a scalar at the bottom: two levels give
// "a:", "  a:" and "    b". The text grows with the square of the level count because of the
// indentation.
std::string blockNesting(std::size_t levels) {
    std::string out;
    for (std::size_t i = 0; i < levels; ++i)
        out += std::string(i * 2, ' ') + "a:\n";
    return out + std::string(levels * 2, ' ') + "b\n";
}

// Holds a function and not the text itself, so a text of many megabytes exists only while its own
// test runs.
struct HostileCase {
    const char* name;
    std::function<std::string()> make;
    const char* message;
};

class HostileYaml : public ::testing::TestWithParam<HostileCase> {};

// The bound on the time taken only tells a refusal from a reader that expands aliases or builds
// the nesting (minutes, or no end); how fast refusals are is a figure of bench/core_hostile.
constexpr auto kHangBound = std::chrono::seconds(30);

TEST_P(HostileYaml, IsRefusedNamingTheBound) {
    const auto& c = GetParam();
    // The text is built before the clock starts, so that the limit applies to the reader alone.
    const std::string text = c.make();
    const auto start = std::chrono::steady_clock::now();
    try {
        loadBoundedYaml(text);
        FAIL() << "accepted";
    } catch (const ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, kHangBound);
}

// Stays 1 MiB below the 16 MiB size cap. A larger text would be refused for its size and the
// nesting bound would not be reached.
constexpr std::size_t kNearCap = 15u << 20;

// The nesting rows cover four ways to open a level: flow lists, flow mappings, indentation, and
// dashes repeated on one line. The flat list has a single level and is stopped by its entry count
// instead. An alias within its own anchored node is undefined because the anchor does not count
// until that node is complete.
INSTANTIATE_TEST_SUITE_P(
    Table, HostileYaml,
    ::testing::Values(
        HostileCase{"flow_sequences_15mb",
                    [] { return std::string(kNearCap / 2, '[') + std::string(kNearCap / 2, ']'); },
                    "nests deeper than 64 levels"},
        HostileCase{"flow_mappings", [] { return repeat("{a: ", 100'000); },
                    "nests deeper than 64 levels"},
        HostileCase{"indented_mappings", [] { return blockNesting(200); },
                    "nests deeper than 64 levels"},
        HostileCase{"block_sequences_on_one_line", [] { return repeat("- ", 1'000'000) + "x\n"; },
                    "nests deeper than 64 levels"},
        HostileCase{"long_flat_flow_list",
                    [] { return "rules: [" + repeat("x,", 2'000'000) + "x]\n"; },
                    "holds more than 100000 entries"},
        HostileCase{"alias_bomb",
                    [] {
                        // Ten scalars at the base and ten aliases to the level before in each
                        // later list: a1 stands for 100 scalars and a9 for 10 to the power of 10,
                        // from a text of well under a kilobyte.
                        std::string t = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
                        for (int i = 1; i < 10; ++i)
                            t += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" +
                                 repeat("*a" + std::to_string(i - 1) + ", ", 9) + "*a" +
                                 std::to_string(i - 1) + "]\n";
                        return t;
                    },
                    "too many aliases"},
        HostileCase{"many_anchors",
                    [] {
                        // The anchors are never used, so this reaches the anchor count without any
                        // alias being expanded.
                        std::string t = "list:\n";
                        for (int i = 0; i < 20'000; ++i)
                            t += "  - &n" + std::to_string(i) + " x\n";
                        return t;
                    },
                    "more than 10000 anchors"},
        HostileCase{"undefined_alias", [] { return std::string("a: *nowhere\n"); },
                    "undefined alias"},
        HostileCase{"alias_inside_its_own_anchor", [] { return std::string("a: &x [1, *x]\n"); },
                    "undefined alias"},
        HostileCase{"syntax_error", [] { return std::string("proxies: [\n  {name: A"); },
                    "YAML error"},
        HostileCase{"over_the_size_cap", [] { return std::string((16u << 20) + 1, '#'); },
                    "larger than"}),
    [](const auto& info) { return std::string(info.param.name); });

// Comes close to the bounds from the inside: 60 levels against 64, and a list of 50,001 entries
// within a limit of 100,000. This catches a bound that is set or counted too strictly, which the
// refusals above would not show.
TEST(BoundedYaml, LoadsWhatStaysInsideTheBounds) {
    const std::string text =
        "proxies:\n"
        "  - {name: A, type: ss, server: 127.0.0.1, port: 1}\n"
        "  - &b {name: B, type: ss, server: 127.0.0.1, port: 2}\n"
        "groups: [[A, B], {x: *b}]\n" +
        blockNesting(60) + "rules: [" + repeat("r,", 50'000) + "r]\n";
    const YAML::Node root = loadBoundedYaml(text);
    EXPECT_EQ(root["proxies"][1]["port"].as<int>(), 2);
    EXPECT_EQ(root["groups"][1]["x"]["name"].Scalar(), "B");
    EXPECT_EQ(root["rules"].size(), 50'001u);
}

}  // namespace
