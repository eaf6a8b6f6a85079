/*
 * Gathers an engine's debug log in the background, so a test can wait for a line or count those
 * that came. A coroutine on the engine's executor appends each payload and wakes the waiters,
 * while the test's thread searches the same vector under one mutex. The destructor closes the
 * subscription and waits for the coroutine, so the engine has to be running still at that point.
 */
#include "engine_logs.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace testpeers {

EngineLogs::EngineLogs(clash::EngineApi& engine)
    : sub_(engine.subscribeLogs(clash::LogLevel::Debug)) {
    reader_ = boost::asio::co_spawn(
        engine.executor(),
        [this]() -> boost::asio::awaitable<void> {
            while (auto e = co_await sub_->next()) {
                std::lock_guard lock(mutex_);
                lines_.push_back(e->payload);
                arrived_.notify_all();
            }
        },
        boost::asio::use_future);
}

EngineLogs::~EngineLogs() {
    // The coroutine leaves its loop only on an empty next(), so the close has to precede the wait.
    sub_->close();
    reader_.wait();
}

bool EngineLogs::waitFor(const std::string& part, std::chrono::milliseconds limit) {
    return waitForCount(part, 1, limit);
}

bool EngineLogs::waitForCount(const std::string& part, std::size_t n,
                              std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before the first sleep, so lines that came earlier count too.
    return arrived_.wait_for(lock, limit, [&] { return countLocked(part) >= n; });
}

std::size_t EngineLogs::count(const std::string& part) {
    std::lock_guard lock(mutex_);
    return countLocked(part);
}

std::size_t EngineLogs::countLocked(const std::string& part) const {
    std::size_t n = 0;
    // A line counts once, however often it holds the part.
    for (const auto& l : lines_)
        n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
}

std::string EngineLogs::all() {
    std::lock_guard lock(mutex_);
    std::string s;
    for (const auto& l : lines_)
        s += l + "\n";
    return s;
}

}  // namespace testpeers
