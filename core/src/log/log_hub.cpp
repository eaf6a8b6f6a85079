#include "log/log_hub.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>

namespace clash {

namespace asio = boost::asio;

class LogSubscriptionImpl final : public LogSubscription,
                                  public std::enable_shared_from_this<LogSubscriptionImpl> {
public:
    using Handler = asio::any_completion_handler<void(std::optional<LogEntry>)>;

    LogSubscriptionImpl(asio::any_io_executor executor, LogLevel minimum, std::size_t capacity)
        : executor_(std::move(executor)), minimum_(minimum), capacity_(capacity) {}

    LogLevel minimum() const { return minimum_; }

    void push(const LogEntry& entry) {
        std::unique_lock lock(mutex_);
        if (closed_) return;
        if (waiter_) {
            complete(lock, entry);
            return;
        }
        if (queue_.size() >= capacity_) queue_.pop_front();
        queue_.push_back(entry);
    }

    asio::awaitable<std::optional<LogEntry>> next() override {
        // `self` keeps the subscription alive while the reader waits. The initiation below
        // captures only a raw pointer: GCC 12 may destroy a lambda temporary in a co_await
        // expression twice, which would drop a reference that was never taken.
        auto self = shared_from_this();
        LogSubscriptionImpl* me = this;
        auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::optional<LogEntry>)>(
            [me](auto handler) { me->startRead(std::move(handler)); }, asio::use_awaitable);
        co_return result;
    }

    template <class H>
    void startRead(H handler) {
        std::unique_lock lock(mutex_);
        auto ex = asio::get_associated_executor(handler, executor_);
        if (!queue_.empty()) {
            LogEntry e = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            asio::post(ex, [h = std::move(handler), e = std::move(e)]() mutable {
                std::move(h)(std::optional<LogEntry>(std::move(e)));
            });
        } else if (closed_ || waiter_) {
            // Closed, or a second concurrent reader: end this read.
            lock.unlock();
            asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(std::optional<LogEntry>()); });
        } else {
            waiterExecutor_ = ex;
            waiter_ = Handler(std::move(handler));
        }
    }

    void close() override {
        std::unique_lock lock(mutex_);
        if (closed_) return;
        closed_ = true;
        queue_.clear();
        if (waiter_) complete(lock, std::nullopt);
    }

private:
    // Hands `value` to the waiting reader on its own executor; releases the lock.
    void complete(std::unique_lock<std::mutex>& lock, std::optional<LogEntry> value) {
        Handler h = std::move(waiter_);
        waiter_ = Handler();
        auto ex = std::move(waiterExecutor_);
        lock.unlock();
        asio::post(ex, [h = std::move(h), v = std::move(value)]() mutable { std::move(h)(std::move(v)); });
    }

    asio::any_io_executor executor_;
    LogLevel minimum_;
    std::size_t capacity_;
    std::mutex mutex_;
    std::deque<LogEntry> queue_;
    bool closed_ = false;
    Handler waiter_;
    asio::any_io_executor waiterExecutor_;
};

LogHub::LogHub(asio::any_io_executor executor, std::size_t capacity)
    : executor_(std::move(executor)), capacity_(capacity == 0 ? 1 : capacity) {}

LogHub::~LogHub() { closeAll(); }

void LogHub::setLevel(LogLevel level) {
    std::lock_guard lock(mutex_);
    level_ = level;
}

LogLevel LogHub::level() const {
    std::lock_guard lock(mutex_);
    return level_;
}

void LogHub::publish(LogLevel level, std::string payload) {
    if (level == LogLevel::Silent) return;
    std::vector<std::shared_ptr<LogSubscriptionImpl>> targets;
    {
        std::lock_guard lock(mutex_);
        if (closed_ || level_ == LogLevel::Silent || level < level_) return;
        targets.reserve(subscribers_.size());
        std::erase_if(subscribers_, [&](const std::weak_ptr<LogSubscriptionImpl>& w) {
            auto s = w.lock();
            if (!s) return true;
            if (level >= s->minimum()) targets.push_back(std::move(s));
            return false;
        });
    }
    const LogEntry entry{level, std::move(payload)};
    for (auto& s : targets) s->push(entry);
}

std::shared_ptr<LogSubscription> LogHub::subscribe(LogLevel minimum) {
    auto sub = std::make_shared<LogSubscriptionImpl>(executor_, minimum, capacity_);
    std::lock_guard lock(mutex_);
    if (closed_) {
        sub->close();
    } else {
        subscribers_.push_back(sub);
    }
    return sub;
}

void LogHub::closeAll() {
    std::vector<std::shared_ptr<LogSubscriptionImpl>> targets;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (auto& w : subscribers_)
            if (auto s = w.lock()) targets.push_back(std::move(s));
        subscribers_.clear();
    }
    for (auto& s : targets) s->close();
}

std::size_t LogHub::subscriberCount() {
    std::lock_guard lock(mutex_);
    std::erase_if(subscribers_, [](const auto& w) { return w.expired(); });
    return subscribers_.size();
}

}  // namespace clash
