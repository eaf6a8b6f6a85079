/*
 * Checks how the hub hands log entries to its subscribers: filtering by level, dropping entries
 * when a queue is full, waking a waiting reader, and letting go of subscriptions nobody holds.
 * Each test has its own io_context and hub and publishes straight from the test thread, without
 * the context running. Entries are then read back through drain, which runs the context until its
 * reader coroutine ends.
 */
#include "log/log_hub.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

using namespace clash;
namespace asio = boost::asio;

namespace {

// Reads up to `n` entries (stops at the end of the stream).
std::vector<LogEntry> drain(asio::io_context& ioc, std::shared_ptr<LogSubscription> sub,
                            std::size_t n) {
    auto f = asio::co_spawn(
        ioc,
        [sub, n]() -> asio::awaitable<std::vector<LogEntry>> {
            std::vector<LogEntry> out;
            // On an open subscription next() waits when nothing is queued, so callers ask for no
            // more than was published or close the subscription first.
            while (out.size() < n) {
                auto e = co_await sub->next();
                if (!e)
                    break;
                out.push_back(*e);
            }
            co_return out;
        },
        asio::use_future);
    // A context that has run out of work stays stopped. Without the restart a second drain on it
    // would return from run() at once and then block in get().
    ioc.restart();
    ioc.run();
    return f.get();
}

TEST(LogHub, DeliversAtOrAboveTheSubscribersLevel) {
    asio::io_context ioc;
    LogHub hub(ioc.get_executor(), 16);
    auto warn = hub.subscribe(LogLevel::Warning);
    auto all = hub.subscribe(LogLevel::Debug);
    hub.publish(LogLevel::Debug, "d");
    hub.publish(LogLevel::Info, "i");
    hub.publish(LogLevel::Warning, "w");
    hub.publish(LogLevel::Error, "e");
    const auto w = drain(ioc, warn, 2);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].payload, "w");
    EXPECT_EQ(w[1].payload, "e");
    EXPECT_EQ(drain(ioc, all, 4).size(), 4u);
}

TEST(LogHub, WantsOnlyWhatSomeSubscriberTakes) {
    asio::io_context ioc;
    LogHub hub(ioc.get_executor(), 16);
    EXPECT_FALSE(hub.wants(LogLevel::Error));
    auto errors = hub.subscribe(LogLevel::Error);
    EXPECT_FALSE(hub.wants(LogLevel::Info));
    EXPECT_TRUE(hub.wants(LogLevel::Error));
    {
        auto all = hub.subscribe(LogLevel::Debug);
        EXPECT_TRUE(hub.wants(LogLevel::Debug));
    }
    // The next entry that passes finds the debug subscriber gone and raises the floor again.
    hub.publish(LogLevel::Debug, "nobody");
    hub.publish(LogLevel::Error, "kept");
    EXPECT_FALSE(hub.wants(LogLevel::Debug));
    // Silent works as a subscription level only: nothing published at it is wanted, even while an
    // Error subscriber exists.
    EXPECT_FALSE(hub.wants(LogLevel::Silent));
    const auto got = drain(ioc, errors, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, "kept");
}

TEST(LogHub, ASilentSubscriberReceivesNothing) {
    asio::io_context ioc;
    LogHub hub(ioc.get_executor(), 16);
    auto sub = hub.subscribe(LogLevel::Silent);
    hub.publish(LogLevel::Error, "e");
    hub.publish(LogLevel::Silent, "s");
    // Closing ends the stream, so drain returns an empty list instead of waiting for an entry.
    sub->close();
    EXPECT_TRUE(drain(ioc, sub, 1).empty());
}

TEST(LogHub, ASlowSubscriberLosesTheOldestEntries) {
    asio::io_context ioc;
    LogHub hub(ioc.get_executor(), 4);
    auto sub = hub.subscribe(LogLevel::Info);
    for (int i = 0; i < 1000; ++i)
        hub.publish(LogLevel::Info, std::to_string(i));
    sub->close();  // the reader below sees nothing after close
    auto sub2 = hub.subscribe(LogLevel::Info);
    // Nothing reads during the loop, so the queue of 4 overflows and each new entry pushes out the
    // oldest: of 0 to 999, 996 to 999 remain.
    for (int i = 0; i < 1000; ++i)
        hub.publish(LogLevel::Info, std::to_string(i));
    const auto got = drain(ioc, sub2, 4);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got.front().payload, "996");
    EXPECT_EQ(got.back().payload, "999");
}

TEST(LogHub, AWaitingReaderWakesAndClosingEndsIt) {
    asio::io_context ioc;
    LogHub hub(ioc.get_executor(), 4);
    auto sub = hub.subscribe(LogLevel::Info);
    auto f = asio::co_spawn(
        ioc,
        [sub]() -> asio::awaitable<std::optional<LogEntry>> { co_return co_await sub->next(); },
        asio::use_future);
    // poll() runs what is ready and returns without waiting for the reader to finish.
    ioc.poll();  // the reader is now parked
    hub.publish(LogLevel::Info, "late");
    ioc.restart();
    ioc.run();
    ASSERT_TRUE(f.get().has_value());

    auto g = asio::co_spawn(
        ioc,
        [sub]() -> asio::awaitable<std::optional<LogEntry>> { co_return co_await sub->next(); },
        asio::use_future);
    ioc.restart();
    ioc.poll();
    // The reader is waiting again with nothing queued, so closing has to wake it, with an empty
    // optional.
    hub.closeAll();
    ioc.restart();
    ioc.run();
    EXPECT_FALSE(g.get().has_value());
}

TEST(LogHub, HoldsOnlyWeakReferences) {
    asio::io_context ioc;
    LogHub hub(ioc.get_executor(), 4);
    {
        auto sub = hub.subscribe(LogLevel::Info);
        EXPECT_EQ(hub.subscriberCount(), 1u);
    }
    // The only strong reference died with the block, so this publish meets an expired
    // subscription.
    hub.publish(LogLevel::Info, "nobody");
    EXPECT_EQ(hub.subscriberCount(), 0u);
}

}  // namespace
