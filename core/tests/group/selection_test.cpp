/*
 * Checks how a proxy group chooses among its members. The first tests hand the picking functions
 * lists of delays, where nullopt means not yet tested, 0 means the last test failed, and a
 * positive number is a measured delay. Later tests build groups over stub members that share a
 * DelayBook: they record results, refresh the group where its kind needs it, and read the choice
 * back.
 */
#include "group/selection.h"
#include "config/profile.h"
#include "group/delay_book.h"
#include "group/group.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <map>

using namespace clash;
using namespace std::chrono_literals;

namespace {

TEST(JumpHash, StaysInRangeAndMovesFewKeysWhenGrowing) {
    constexpr int kKeys = 20000;
    // Going from 3 to 4 buckets should move about a quarter of the keys: 5000 of 20000, give or
    // take 400 under the 0.02 allowance.
    for (int n = 1; n < 12; ++n) {
        int moved = 0;
        for (std::uint64_t k = 0; k < kKeys; ++k) {
            // The multiplier is odd, so modulo 2^64 each k gives a different key, spread far from
            // its neighbours.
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
    // Hosts and ports both differ, so neither the leading label nor the port may influence the
    // key.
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
    // The replacement may be untested or have a positive delay; it just must not be one marked as
    // failed.
    EXPECT_TRUE(!oneDead[other] || *oneDead[other] > 0);
    // Keys whose member stays alive do not move.
    int moved = 0;
    // With four members about 250 of the 1000 sites should sit on the dead one. The variable
    // counts those, and the bounds of 100 and 400 leave room for uneven hashing.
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
    EXPECT_GT(moved, 100);
    EXPECT_LT(moved, 400);
}

// One row of the table. current and expected are indexes into delays. name becomes part of the
// test's name, so it must be unique and hold only letters, digits and underscores.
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

// With a tolerance of 50, a current member at 140 against a best of 100 is 40 slower and stays,
// while one at 160 is 60 slower and is replaced. A failed current member gets no such grace, even
// at a tolerance of 500.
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
    // Order beats speed: index 2 wins at 250 although index 3 measured 10.
    EXPECT_EQ(pickFallback({0, 0, 250, 10}), 2u);
    EXPECT_EQ(pickFallback({0, 0}), 0u);
}

TEST(HealthCheck, DueOnlyAfterTheInterval) {
    // Made-up time points put the edge exactly at 300 s without waiting for it.
    const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
    EXPECT_TRUE(healthCheckDue(std::nullopt, t0, 300s));
    EXPECT_FALSE(healthCheckDue(t0, t0 + 299s, 300s));
    EXPECT_TRUE(healthCheckDue(t0, t0 + 300s, 300s));
    EXPECT_FALSE(healthCheckDue(std::nullopt, t0, 0s));  // no interval: never scheduled
}

// A member that needs no network: a dial adds its name to the chain and reports a refused
// connection.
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
    GroupOutbound g(spec, {&a, &b, &c}, book);
    EXPECT_EQ(g.now(), "A");
    const auto t = std::chrono::system_clock::now();
    book->record("A", {t, 300});
    book->record("B", {t, 120});
    book->record("C", {t, 100});
    g.refresh();
    EXPECT_EQ(g.now(), "C");
    // 90 beats C's 100 by only 10, less than the tolerance of 50.
    book->record("B", {t, 90});  // within tolerance of C: stay
    g.refresh();
    EXPECT_EQ(g.now(), "C");
    book->record("C", {t, 0});  // C failed
    g.refresh();
    EXPECT_EQ(g.now(), "B");
    EXPECT_EQ(g.typeName(), "URLTest");

    GroupSpec fb = spec;
    fb.name = "fb";
    fb.kind = GroupKind::Fallback;
    GroupOutbound f(fb, {&c, &a, &b}, book);
    // No refresh() came before this, so the first answer must already use the results in the book.
    EXPECT_EQ(f.now(), "A");  // C's last test failed
    EXPECT_FALSE(f.select("A"));
}

TEST(RoundRobin, TakesEachLiveMemberInTurn) {
    EXPECT_EQ(pickRoundRobin({std::nullopt, 100, 120}, 0), 0u);
    // Turn 4 among three members is 4 mod 3 = 1.
    EXPECT_EQ(pickRoundRobin({std::nullopt, 100, 120}, 4), 1u);  // wraps round
    EXPECT_EQ(pickRoundRobin({0, 0, 120}, 0), 2u);               // dead members are passed over
    EXPECT_EQ(pickRoundRobin({90, 0, 0}, 1), 0u);
    EXPECT_EQ(pickRoundRobin({0, 0}, 1), 1u);  // none alive: the turn stands
    // An empty list must yield 0, not a division by its size.
    EXPECT_EQ(pickRoundRobin({}, 3), 0u);

    auto book = std::make_shared<DelayBook>();
    Named a("A"), b("B"), c("C");
    GroupSpec spec;
    spec.name = "rr";
    spec.kind = GroupKind::LoadBalance;
    spec.strategy = BalanceStrategy::RoundRobin;
    GroupOutbound g(spec, {&a, &b, &c}, book);
    book->record("B", {std::chrono::system_clock::now(), 0});
    Metadata md;
    md.destination = {"same.example.com", {}, 443};
    std::vector<std::string> picked;
    // B is dead, so its turn falls to the next live member: turn 0 gives A, turn 1 passes B and
    // gives C, turn 2 gives C, and turn 3 wraps to A.
    for (int i = 0; i < 4; ++i)
        picked.push_back(g.pick(md)->name());
    // One destination, spread over the live members in turn.
    EXPECT_EQ(picked, (std::vector<std::string>{"A", "C", "C", "A"}));

    GroupSpec hashing = spec;
    hashing.strategy = BalanceStrategy::ConsistentHashing;
    GroupOutbound h(hashing, {&a, &b, &c}, book);
    const std::string first = h.pick(md)->name();
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(h.pick(md)->name(), first);
}

TEST(GroupOutbound, ALazyGroupCountsWhatItCarried) {
    auto book = std::make_shared<DelayBook>();
    Named a("A");
    GroupSpec spec;
    spec.name = "auto";
    spec.kind = GroupKind::UrlTest;
    GroupOutbound g(spec, {&a}, book);
    const auto t0 = std::chrono::steady_clock::now();
    g.setLastCheck(t0);
    EXPECT_FALSE(g.usedSinceLastCheck());
    boost::asio::io_context io;
    std::vector<std::string> chains;
    error_code ec;
    boost::asio::co_spawn(io, g.dialTcp(Metadata{}, chains, ec), boost::asio::detached);
    // The spawned coroutine runs inside this call, which returns once it has finished, so chains
    // and ec outlive it.
    io.run();
    EXPECT_TRUE(g.usedSinceLastCheck());  // a failed dial was still a use
    g.setLastCheck(t0 + 60s);
    EXPECT_FALSE(g.usedSinceLastCheck());
}

TEST(GroupOutbound, AGroupWithItsOwnAddressChoosesByWhatThatAddressMeasured) {
    auto book = std::make_shared<DelayBook>();
    Named a("A"), b("B");
    GroupSpec spec;
    spec.name = "auto";
    spec.kind = GroupKind::UrlTest;
    spec.url = "http://own.test/";
    GroupOutbound g(spec, {&a, &b}, book);
    const auto t = std::chrono::system_clock::now();
    // Before the group's own check the latest of any address counts.
    book->record("A", {t, 300}, "http://other.test/");
    book->record("B", {t, 100}, "http://other.test/");
    g.refresh();
    EXPECT_EQ(g.now(), "B");
    book->record("A", {t, 50}, "http://own.test/");
    book->record("B", {t, 400}, "http://own.test/");
    book->record("B", {t, 20}, "http://other.test/");  // another group's check, later
    g.refresh();
    // By its own address A has 50 against B's 400, so B's later 20 from the other address must not
    // count.
    EXPECT_EQ(g.now(), "A");
    EXPECT_EQ(book->last("B"), 20);
    EXPECT_EQ(book->last("B", "http://own.test/"), 400);
    // Results from both addresses go into one history: 100, 400 and 20.
    EXPECT_EQ(book->history("B").size(), 3u);
}

TEST(DelayBook, KeepsTheLastTen) {
    DelayBook book;
    const auto t = std::chrono::system_clock::now();
    for (int i = 1; i <= 15; ++i)
        book.record("p", {t, i});
    const auto h = book.history("p");
    // Fifteen results went in, so 1 to 5 have dropped out and 6 is the oldest left.
    ASSERT_EQ(h.size(), 10u);
    EXPECT_EQ(h.front().delay, 6);
    EXPECT_EQ(h.back().delay, 15);
    EXPECT_EQ(book.last("p"), 15);
    EXPECT_FALSE(book.last("q"));
    // Addresses asked from outside are remembered only a few at a time.
    for (std::size_t i = 0; i < DelayBook::kUrls + 3; ++i)
        book.record("p", {t, 100 + static_cast<int>(i)}, "http://u" + std::to_string(i) + "/");
    EXPECT_EQ(book.last("p", "http://u0/"), book.last("p"));  // forgotten: the latest counts
    EXPECT_EQ(book.last("p", "http://u" + std::to_string(DelayBook::kUrls + 2) + "/"),
              100 + static_cast<int>(DelayBook::kUrls + 2));
}

}  // namespace
