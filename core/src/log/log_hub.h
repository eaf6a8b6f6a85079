// Fans log entries out to subscribers, each at or above its own level (the configuration's level
// is not a filter here: a dashboard asking for debug lines gets them). The hub holds only weak
// references; each subscriber has a capped queue, so a slow reader loses its oldest entries
// instead of growing memory.
#pragma once

#include "engine/engine_api.h"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace clash {

class LogSubscriptionImpl;

class LogHub {
public:
    explicit LogHub(boost::asio::any_io_executor executor, std::size_t capacity = 512);
    ~LogHub();

    // Whether an entry at `level` would reach anyone: callers skip building the text when not.
    bool wants(LogLevel level) const {
        return level != LogLevel::Silent && level >= floor_.load(std::memory_order_relaxed);
    }

    void publish(LogLevel level, std::string payload);
    std::shared_ptr<LogSubscription> subscribe(LogLevel minimum);
    // Ends every subscription (their next() yields nullopt).
    void closeAll();
    std::size_t subscriberCount();

private:
    boost::asio::any_io_executor executor_;
    std::size_t capacity_;
    mutable std::mutex mutex_;
    // The lowest level any live subscriber asked for (Silent: none). Raised lazily when
    // subscribers go away, so it may let an entry through that nobody takes, never the reverse.
    std::atomic<LogLevel> floor_{LogLevel::Silent};
    bool closed_ = false;
    std::vector<std::weak_ptr<LogSubscriptionImpl>> subscribers_;
};

}  // namespace clash
