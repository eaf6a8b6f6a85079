// Counts failed sign-ins per account and blocks further attempts for a while.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

namespace orvane::devservice {

class LoginLimiter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `maxFailures` failures within `window` block the key until the oldest of them leaves the
    // window.
    LoginLimiter(int maxFailures, std::chrono::seconds window, Clock clock = {});

    // Seconds until the key may try again (at least 1), or nullopt when it may try now.
    std::optional<std::chrono::seconds> blockedFor(const std::string& key);
    void recordFailure(const std::string& key);
    void reset(const std::string& key);

    // Keys are dropped once their failures have aged out; this caps the table in between.
    static constexpr std::size_t maxKeys = 100'000;

private:
    using TimePoint = std::chrono::steady_clock::time_point;
    void prune(std::deque<TimePoint>& failures, TimePoint now) const;
    void pruneAll(TimePoint now);

    int maxFailures_;
    std::chrono::seconds window_;
    Clock clock_;
    std::unordered_map<std::string, std::deque<TimePoint>> failures_;
};

}  // namespace orvane::devservice
