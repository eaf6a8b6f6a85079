/*
 * Checks how groups choose a member, first through the picking functions called directly on delay
 * lists, then through a GroupOutbound that reads the same kind of results from a DelayBook. In a
 * delay list, no value means untested, 0 means the last test failed, and a positive number is a
 * measured delay; picks are indexes into that list. The group and the test share one book: the
 * test records results there and calls refresh before it expects a running group to change its
 * choice. Nothing here touches the network.
 */
#include "group/selection.h"
#include "config/profile.h"
#include "group/delay_book.h"
#include "group/group.h"

#include <gtest/gtest.h>

#include <map>

using namespace clash;
using namespace std::chrono_literals;

namespace {

TEST(JumpHash, StaysInRangeAndMovesFewKeysWhenGrowing) {
    // Enough keys for the 0.02 margin below: at n = 1 half of them move, with a standard deviation
    // of about 0.0035.
    constexpr int kKeys = 20000;
    for (int n = 1; n < 12; ++n) {
        int moved = 0;
        for (std::uint64_t k = 0; k < kKeys; ++k) {
            // Multiplying by a large odd constant spreads the small consecutive k over 64 bits and
            // keeps them distinct; unsigned overflow simply wraps.
            const auto a = jumpHash(k * 0x9e3779b97f4a7c15ull, n);
            const auto b = jumpHash(k * 0x9e3779b97f4a7c15ull, n + 1);
            ASSERT_GE(a, 0);
            ASSERT_LT(a, n);
            if (a != b) {
                ++moved;
                EXPECT_EQ(b, n);  // a key only ever moves to the new bucket
            }
        }
        // About 1/(n+1) of the keys move.
        EXPECT_NEAR(static_cast<double>(moved) / kKeys, 1.0 / (n + 1), 0.02) << n;
    }
}

TEST(LoadBalance, SameDestinationSameMemberAndDeadMembersSkipped) {
    // Host and port both differ, so equal keys show that neither the subdomain nor the port
    // counts.
    Destination a{"www.example.com", {}, 443}, b{"img.example.com", {}, 80};
    EXPECT_EQ(balanceKey(a), balanceKey(b));  // one site, one member
    const Delays allAlive{std::nullopt, 100, 120, 90};
    const auto chosen = pickLoadBalance(balanceKey(a), allAlive);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(pickLoadBalance(balanceKey(a), allAlive), chosen);

    Delays oneDead = allAlive;
    oneDead[chosen] = 0;
    const auto other = pickLoadBalance(balanceKey(a), oneDead);
    EXPECT_NE(other, chosen);
    // The replacement may be the untested member at index 0, which remains eligible.
    EXPECT_TRUE(!oneDead[other] || *oneDead[other] > 0);
    // Keys whose member stays alive do not move.
    int moved = 0;
    for (int i = 0; i < 1000; ++i) {
        Destination d{"site" + std::to_string(i) + ".test", {}, 443};
        const auto before = pickLoadBalance(balanceKey(d), allAlive);
        const auto after = pickLoadBalance(balanceKey(d), oneDead);
        if (before != chosen) {
            EXPECT_EQ(before, after);
        } else {
            ++moved;
        }
    }
    // With four members about 250 of the 1000 sites start on the chosen one; the bounds leave room
    // for an uneven spread.
    EXPECT_GT(moved, 100);
    EXPECT_LT(moved, 400);
}

// One table row. current and expected are indexes into delays; name becomes part of the test's
// name, so it must be unique and hold just letters, digits and underscores.
struct UrlTestCase {
    const char* name;
    Delays delays;
    std::size_t current;
    int tolerance;
    std::size_t expected;
};

class UrlTest : public ::testing::TestWithParam<UrlTestCase> {};

TEST_P(UrlTest, PicksFastestWithTolerance) {
    const auto& c = GetParam();
    EXPECT_EQ(pickUrlTest(c.delays, c.current, c.tolerance), c.expected);
}

// With tolerance 50 and a best of 100, a current member at 140 stays and one at 160 is replaced. A
// failed current member gets no such allowance, even at tolerance 500.
INSTANTIATE_TEST_SUITE_P(
    Table, UrlTest,
    ::testing::Values(UrlTestCase{"fastest", {300, 100, 200}, 0, 0, 1},
                      UrlTestCase{"keep_within_tolerance", {140, 100, 200}, 0, 50, 0},
                      UrlTestCase{"switch_beyond_tolerance", {160, 100, 200}, 0, 50, 1},
                      UrlTestCase{"current_failed", {0, 100, 200}, 0, 500, 1},
                      UrlTestCase{"untested_ignored", {std::nullopt, 100}, 0, 0, 1},
                      UrlTestCase{"nothing_alive_keeps_current", {0, 0, std::nullopt}, 2, 0, 2},
                      UrlTestCase{"tie_keeps_current", {100, 100}, 1, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Fallback, FirstAliveInOrder) {
    EXPECT_EQ(pickFallback({std::nullopt, 100}), 0u);  // untested counts as alive
    // Order decides, not speed: 250 at index 2 wins over 10 at index 3.
    EXPECT_EQ(pickFallback({0, 0, 250, 10}), 2u);
    EXPECT_EQ(pickFallback({0, 0}), 0u);
}

TEST(HealthCheck, DueOnlyAfterTheInterval) {
    const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
    EXPECT_TRUE(healthCheckDue(std::nullopt, t0, 300s));
    EXPECT_FALSE(healthCheckDue(t0, t0 + 299s, 300s));
    // The boundary counts as due: exactly 300 s after the last check is enough.
    EXPECT_TRUE(healthCheckDue(t0, t0 + 300s, 300s));
    EXPECT_FALSE(healthCheckDue(std::nullopt, t0, 0s));  // no interval: never scheduled
}

// A member that refuses to connect; the group test needs its name and address, not a dial.
class Named final : public Outbound {
public:
    explicit Named(std::string n) : Outbound(std::move(n)) {}
    std::string_view typeName() const override { return "Http"; }
    asio::awaitable<std::unique_ptr<ProxyStream>> dialTcp(const Metadata&,
                                                          std::vector<std::string>& chains,
                                                          error_code& ec) override {
        chains.push_back(name());
        ec = asio::error::connection_refused;
        co_return nullptr;
    }
};

TEST(GroupOutbound, FollowsTheDelayBook) {
    auto book = std::make_shared<DelayBook>();
    Named a("A"), b("B"), c("C");
    GroupSpec spec;
    spec.name = "auto";
    spec.kind = GroupKind::UrlTest;
    spec.tolerance = 50;
    // The group is given pointers to these locals, so they are declared first and outlive it.
    GroupOutbound g(spec, {&a, &b, &c}, book);
    EXPECT_EQ(g.now(), "A");
    const auto t = std::chrono::system_clock::now();
    book->record("A", {t, 300});
    book->record("B", {t, 120});
    book->record("C", {t, 100});
    g.refresh();
    EXPECT_EQ(g.now(), "C");
    book->record("B", {t, 90});  // within tolerance of C: stay
    g.refresh();
    EXPECT_EQ(g.now(), "C");
    book->record("C", {t, 0});  // C failed
    g.refresh();
    // B's 90 now beats A's 300.
    EXPECT_EQ(g.now(), "B");
    EXPECT_EQ(g.typeName(), "URLTest");

    GroupSpec fb = spec;
    fb.name = "fb";
    fb.kind = GroupKind::Fallback;
    GroupOutbound f(fb, {&c, &a, &b}, book);
    EXPECT_EQ(f.now(), "A");  // C's last test failed
    // A fallback group refuses a manual choice, even of the member it already uses.
    EXPECT_FALSE(f.select("A"));
}

TEST(DelayBook, KeepsTheLastTen) {
    DelayBook book;
    const auto t = std::chrono::system_clock::now();
    for (int i = 1; i <= 15; ++i)
        book.record("p", {t, i});
    const auto h = book.history("p");
    ASSERT_EQ(h.size(), 10u);
    // Of the delays 1 to 15 the oldest five are dropped, leaving 6 to 15, oldest first.
    EXPECT_EQ(h.front().delay, 6);
    EXPECT_EQ(h.back().delay, 15);
    EXPECT_EQ(book.last("p"), 15);
    EXPECT_FALSE(book.last("q"));
}

}  // namespace
