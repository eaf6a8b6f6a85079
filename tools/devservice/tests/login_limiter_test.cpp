/*
 * Checks LoginLimiter against a clock that moves only when a test moves it, so waits are exact and
 * nothing sleeps. The tests record failures under a key and ask blockedFor, which gives the
 * remaining wait or nothing.
 */
#include "login_limiter.hpp"

#include <gtest/gtest.h>

namespace orvane::devservice {
namespace {

using namespace std::chrono_literals;

// The function from fn() keeps a pointer to this object, so the clock must outlive the limiter;
// the tests declare it first.
struct FakeClock {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
    LoginLimiter::Clock fn() {
        return [this] { return now; };
    }
};

TEST(LoginLimiter, BlocksAfterMaxFailuresWithinWindow) {
    FakeClock clock;
    LoginLimiter limiter(3, 60s, clock.fn());
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(limiter.blockedFor("a@x.com")) << i;
        limiter.recordFailure("a@x.com");
        clock.now += 1s;
    }
    // Failures at t=0,1,2; now t=3: free again at t=60.
    const auto wait = limiter.blockedFor("a@x.com");
    ASSERT_TRUE(wait);
    EXPECT_EQ(*wait, 57s);
    EXPECT_FALSE(limiter.blockedFor("b@x.com"));
}

TEST(LoginLimiter, FailuresAgeOutOfTheWindow) {
    FakeClock clock;
    LoginLimiter limiter(3, 60s, clock.fn());
    limiter.recordFailure("k");
    clock.now += 30s;
    limiter.recordFailure("k");
    clock.now += 31s;  // the first failure is now older than the window
    limiter.recordFailure("k");
    // At t=61 only the failures at t=30 and t=61 count, one short of the limit of 3.
    EXPECT_FALSE(limiter.blockedFor("k"));
    limiter.recordFailure("k");
    const auto wait = limiter.blockedFor("k");
    ASSERT_TRUE(wait);
    EXPECT_EQ(*wait, 29s);  // the failure at t=30 leaves the window at t=90; now t=61
    clock.now += 29s;
    EXPECT_FALSE(limiter.blockedFor("k"));
}

TEST(LoginLimiter, WaitIsAtLeastOneSecondAndRoundsUp) {
    FakeClock clock;
    LoginLimiter limiter(1, 10s, clock.fn());
    limiter.recordFailure("k");
    clock.now += 9s + 500ms;
    const auto wait = limiter.blockedFor("k");
    ASSERT_TRUE(wait);
    // Half a second is left of the 10, and it is rounded up to 1. At exactly 10 seconds the key is
    // free.
    EXPECT_EQ(*wait, 1s);
    clock.now += 500ms;
    EXPECT_FALSE(limiter.blockedFor("k"));
}

TEST(LoginLimiter, ResetClearsTheKey) {
    FakeClock clock;
    LoginLimiter limiter(2, 60s, clock.fn());
    limiter.recordFailure("k");
    limiter.recordFailure("k");
    ASSERT_TRUE(limiter.blockedFor("k"));
    limiter.reset("k");
    EXPECT_FALSE(limiter.blockedFor("k"));
}

TEST(LoginLimiter, ManyKeysStayBounded) {
    FakeClock clock;
    LoginLimiter limiter(2, 60s, clock.fn());
    // Uses ten more distinct keys than maxKeys, each with a single failure.
    for (std::size_t i = 0; i < LoginLimiter::maxKeys + 10; ++i)
        limiter.recordFailure("user" + std::to_string(i));
    // Still works for a fresh key after the table filled up.
    limiter.recordFailure("fresh");
    limiter.recordFailure("fresh");
    EXPECT_TRUE(limiter.blockedFor("fresh"));
}

}  // namespace
}  // namespace orvane::devservice
