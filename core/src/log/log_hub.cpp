/*
 * Delivers published log entries to live subscribers, each with its own bounded queue and a
 * coroutine that reads it. publish() picks its targets under the hub's lock and pushes after
 * releasing it; push() queues the entry and signals, and next() looks in the queue before it waits
 * for a signal. Closing the hub is final: later entries are dropped and later subscriptions come
 * back already closed.
 */
#include "log/log_hub.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>

namespace clash {

namespace asio = boost::asio;

// Entries wait in a capped queue; a one-slot channel wakes the reader (thread-safe, so any
// thread may publish).
class LogSubscriptionImpl final : public LogSubscription,
                                  public std::enable_shared_from_this<LogSubscriptionImpl> {
public:
    LogSubscriptionImpl(asio::any_io_executor executor, LogLevel minimum, std::size_t capacity)
        : minimum_(minimum), capacity_(capacity), signal_(std::move(executor), 1) {}

    LogLevel minimum() const { return minimum_; }

    void push(const LogEntry& entry) {
        {
            std::lock_guard lock(mutex_);
            if (closed_)
                return;
            // Needs a capacity of at least 1, which the hub's constructor ensures; with 0 this
            // would pop from an empty queue.
            if (queue_.size() >= capacity_)
                queue_.pop_front();
            queue_.push_back(entry);
        }
        // The result can be ignored: when the slot is full, a wake-up is already pending, and
        // next() checks the queue rather than counting signals.
        signal_.try_send(boost::system::error_code());
    }

    asio::awaitable<std::optional<LogEntry>> next() override {
        // Keeps the subscription alive across the wait, even if the caller drops its pointer
        // meanwhile.
        auto self = shared_from_this();
        // A signal may be stale: an entry taken without waiting leaves its signal behind, and the
        // next wait then wakes to an empty queue and must go round again.
        for (;;) {
            std::optional<LogEntry> entry;
            bool closed = false;
            {
                std::lock_guard lock(mutex_);
                if (!queue_.empty()) {
                    entry = std::move(queue_.front());
                    queue_.pop_front();
                }
                closed = closed_;
            }
            if (entry || closed)
                co_return entry;
            auto [ec] = co_await signal_.async_receive(asio::as_tuple(asio::use_awaitable));
            // A closed channel or a cancelled wait ends the subscription for good. The next round
            // returns an entry still queued, if there is one, otherwise nullopt.
            if (ec) {
                std::lock_guard lock(mutex_);
                closed_ = true;
            }
        }
    }

    void close() override {
        {
            std::lock_guard lock(mutex_);
            if (closed_)
                return;
            closed_ = true;
            // Unread entries are discarded, so next() reports the end at once instead of draining
            // them.
            queue_.clear();
        }
        // Makes a pending receive in next() complete, so a waiting reader sees closed_.
        signal_.close();
    }

private:
    LogLevel minimum_;
    std::size_t capacity_;
    std::mutex mutex_;
    std::deque<LogEntry> queue_;
    bool closed_ = false;
    asio::experimental::concurrent_channel<void(boost::system::error_code)> signal_;
};

LogHub::LogHub(asio::any_io_executor executor, std::size_t capacity)
    : executor_(std::move(executor)), capacity_(capacity == 0 ? 1 : capacity) {}

LogHub::~LogHub() {
    closeAll();
}

void LogHub::publish(LogLevel level, std::string payload) {
    if (!wants(level))
        return;
    std::vector<std::shared_ptr<LogSubscriptionImpl>> targets;
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            return;
        targets.reserve(subscribers_.size());
        // Recomputed from the live subscribers while dead ones are erased. With none left it stays
        // Silent, and wants() then turns every level away before the lock is taken.
        LogLevel floor = LogLevel::Silent;
        std::erase_if(subscribers_, [&](const std::weak_ptr<LogSubscriptionImpl>& w) {
            auto s = w.lock();
            if (!s)
                return true;
            floor = std::min(floor, s->minimum());
            if (level >= s->minimum())
                targets.push_back(std::move(s));
            return false;
        });
        // Stored under the mutex, so it cannot overwrite the lower floor of a subscribe() running
        // at the same time.
        floor_.store(floor, std::memory_order_relaxed);
    }
    const LogEntry entry{level, std::move(payload)};
    for (auto& s : targets)
        s->push(entry);
}

std::shared_ptr<LogSubscription> LogHub::subscribe(LogLevel minimum) {
    auto sub = std::make_shared<LogSubscriptionImpl>(executor_, minimum, capacity_);
    std::lock_guard lock(mutex_);
    if (closed_) {
        sub->close();
    } else {
        subscribers_.push_back(sub);
        // Only ever lowers the floor here; raising it is left to publish(), which looks at all
        // subscribers.
        if (minimum < floor_.load(std::memory_order_relaxed))
            floor_.store(minimum, std::memory_order_relaxed);
    }
    return sub;
}

void LogHub::closeAll() {
    std::vector<std::shared_ptr<LogSubscriptionImpl>> targets;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        floor_.store(LogLevel::Silent, std::memory_order_relaxed);
        for (auto& w : subscribers_)
            if (auto s = w.lock())
                targets.push_back(std::move(s));
        subscribers_.clear();
    }
    for (auto& s : targets)
        s->close();
}

std::size_t LogHub::subscriberCount() {
    std::lock_guard lock(mutex_);
    // Expired references linger until a publish gets past wants(), so they are dropped before
    // counting.
    std::erase_if(subscribers_, [](const auto& w) { return w.expired(); });
    return subscribers_.size();
}

}  // namespace clash
