/*
 * Keeps the times of recent failures for each key and works out from them how long that key stays
 * blocked. recordFailure adds a time, blockedFor only asks, and reset forgets the key. No lock is
 * taken, so calls on one object must not overlap.
 */
#include "login_limiter.hpp"

namespace orvane::devservice {

LoginLimiter::LoginLimiter(int maxFailures, std::chrono::seconds window, Clock clock)
    : maxFailures_(maxFailures < 1 ? 1 : maxFailures),
      window_(window),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

void LoginLimiter::prune(std::deque<TimePoint>& failures, TimePoint now) const {
    while (!failures.empty() && failures.front() + window_ <= now)
        failures.pop_front();
}

void LoginLimiter::pruneAll(TimePoint now) {
    for (auto it = failures_.begin(); it != failures_.end();) {
        prune(it->second, now);
        it = it->second.empty() ? failures_.erase(it) : std::next(it);
    }
}

std::optional<std::chrono::seconds> LoginLimiter::blockedFor(const std::string& key) {
    const auto it = failures_.find(key);
    if (it == failures_.end())
        return std::nullopt;
    const auto now = clock_();
    prune(it->second, now);
    if (it->second.size() < static_cast<std::size_t>(maxFailures_)) {
        if (it->second.empty())
            failures_.erase(it);
        return std::nullopt;
    }
    // Free again when enough of the failures have aged out of the window.
    const auto freeAt =
        it->second[it->second.size() - static_cast<std::size_t>(maxFailures_)] + window_;
    // Rounded up so that a caller who waits this long is not early. With 3 failures allowed in 60
    // s and failures at 0, 10 and 20 s, a call at 25.5 s has 34.5 s left and returns 35.
    const auto left = std::chrono::ceil<std::chrono::seconds>(freeAt - now);
    return left < std::chrono::seconds(1) ? std::chrono::seconds(1) : left;
}

void LoginLimiter::recordFailure(const std::string& key) {
    const auto now = clock_();
    // A key already in the table never causes an eviction. If pruning frees nothing, an arbitrary
    // entry goes, as the map has no order.
    if (failures_.size() >= maxKeys && !failures_.contains(key)) {
        pruneAll(now);
        if (failures_.size() >= maxKeys)
            failures_.erase(failures_.begin());
    }
    auto& list = failures_[key];
    prune(list, now);
    list.push_back(now);
    // Only the newest maxFailures_ entries matter for blocking.
    while (list.size() > static_cast<std::size_t>(maxFailures_))
        list.pop_front();
}

void LoginLimiter::reset(const std::string& key) {
    failures_.erase(key);
}

}  // namespace orvane::devservice
