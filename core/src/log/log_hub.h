// Fans log entries out to subscribers. The hub holds only weak references; each subscriber has
// a capped queue, so a slow reader loses its oldest entries instead of growing memory.
#pragma once

#include "engine/engine_api.h"

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <mutex>
#include <vector>

namespace clash {

class LogSubscriptionImpl;

class LogHub {
public:
    explicit LogHub(boost::asio::any_io_executor executor, std::size_t capacity = 512);
    ~LogHub();

    // Entries below `level` are dropped before they reach any subscriber.
    void setLevel(LogLevel level);
    LogLevel level() const;

    void publish(LogLevel level, std::string payload);
    std::shared_ptr<LogSubscription> subscribe(LogLevel minimum);
    // Ends every subscription (their next() yields nullopt).
    void closeAll();
    std::size_t subscriberCount();

private:
    boost::asio::any_io_executor executor_;
    std::size_t capacity_;
    mutable std::mutex mutex_;
    LogLevel level_ = LogLevel::Info;
    bool closed_ = false;
    std::vector<std::weak_ptr<LogSubscriptionImpl>> subscribers_;
};

}  // namespace clash
