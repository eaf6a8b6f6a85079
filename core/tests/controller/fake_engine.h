// A scripted EngineApi for controller tests: fixed proxies and connections, recorded calls,
// and a log hub that tests feed by hand. Everything runs on the io_context the test owns.
#pragma once

#include "engine/engine_api.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace clash::testing {

// Entries travel through queue_, while signal_ carries only wake-ups, so a reader looks at the
// queue again after each one. mutex_ guards queue_ and closed_, because push() and close() may run
// on a thread other than the reader's.
class FakeLogSubscription final : public LogSubscription {
public:
    FakeLogSubscription(boost::asio::any_io_executor ex, LogLevel minimum)
        : signal_(ex, 1), minimum_(minimum) {}

    // The queue is looked at before closed_, so entries pushed before close() are still handed
    // out: after push(A) and close(), the first call gives A and the next gives nullopt.
    boost::asio::awaitable<std::optional<LogEntry>> next() override {
        for (;;) {
            {
                // The lock ends with this block. Held across the co_await below, it would block
                // the very push() that is to wake the reader.
                std::lock_guard lock(mutex_);
                if (!queue_.empty()) {
                    auto entry = std::move(queue_.front());
                    queue_.pop_front();
                    co_return entry;
                }
                if (closed_)
                    co_return std::nullopt;
            }
            // A one-slot channel, so a push from the test's thread between the check above and
            // this wait is not lost.
            auto [ec] =
                co_await signal_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
            (void)ec;
        }
    }
    // The flag is set before the signal goes out, so a reader woken by it finds closed_ true. A
    // second call changes nothing but may leave one more wake-up, which next() tolerates.
    void close() override {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        signal_.try_send(boost::system::error_code());
    }
    void push(const LogEntry& entry) {
        {
            std::lock_guard lock(mutex_);
            // A minimum of Silent drops every entry. Otherwise the enum's own order decides: a
            // level equal to the minimum passes, one ranked below it does not.
            if (closed_ || minimum_ == LogLevel::Silent || entry.level < minimum_)
                return;
            // Holds at most 100 entries. The 101st push drops the oldest, so a slow reader misses
            // the start of a burst, not its end.
            if (queue_.size() >= 100)
                queue_.pop_front();
            queue_.push_back(entry);
        }
        // The result can be ignored: if the slot is full, a wake-up is already waiting, and one is
        // enough to make next() look at the queue again.
        signal_.try_send(boost::system::error_code());
    }
    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    mutable std::mutex mutex_;
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> signal_;
    LogLevel minimum_;
    std::deque<LogEntry> queue_;
    bool closed_ = false;
};

// One mutex guards the scripted data and the public records. It is not recursive, so a method must
// not call another locking method while holding it, and a test must let go of lock() before it
// calls such a method on the same thread.
class FakeEngine final : public EngineApi {
public:
    explicit FakeEngine(boost::asio::io_context& ioc) : ioc_(ioc) {
        ProxyInfo direct{"DIRECT", "Direct", true, {}, false, {}, {}};
        ProxyInfo reject{"REJECT", "Reject", true, {}, false, {}, {}};
        ProxyInfo hk{"HK 01", "Shadowsocks", true, {}, false, {}, {}};
        // This name and "a/b" need percent-encoding to fit into one path segment. They are also
        // the two proxies whose delay tests are scripted to fail in testDelay().
        ProxyInfo jp{"日本 02", "Trojan", false, {}, false, {}, {}};
        ProxyInfo slash{"a/b", "Http", false, {}, false, {}, {}};
        ProxyInfo group{
            "Proxy", "Selector", false, {}, true, "HK 01", {"HK 01", "日本 02", "a/b", "DIRECT"}};
        // A group that is not a Selector, so selectProxy() answers NotSelectable for it.
        ProxyInfo auto_{"Auto", "URLTest", false, {}, true, "HK 01", {"HK 01", "日本 02"}};
        ProxyInfo global{"GLOBAL",
                         "Selector",
                         false,
                         {},
                         true,
                         "DIRECT",
                         {"DIRECT", "REJECT", "HK 01", "日本 02", "a/b", "Proxy", "Auto"}};
        proxies_ = {direct, reject, hk, jp, slash, group, auto_, global};
    }

    boost::asio::any_io_executor executor() override { return ioc_.get_executor(); }
    void setHomeDir(const std::filesystem::path& dir) override {
        std::lock_guard lock(mutex_);
        home_ = dir;
    }
    std::filesystem::path homeDir() const override {
        std::lock_guard lock(mutex_);
        return home_;
    }
    std::optional<std::string> startService() override { return std::nullopt; }

    GeneralSettings general() const override {
        std::lock_guard lock(mutex_);
        return settings_;
    }
    // The patch is recorded before the refusal is looked at, so a test sees refused patches in
    // patches too. With refusePatch set, no setting changes.
    std::optional<std::string> patchGeneral(const GeneralPatch& patch) override {
        std::lock_guard lock(mutex_);
        patches.push_back(patch);
        if (refusePatch)
            return *refusePatch;
        // Each field is applied only if the patch carries it. A patch holding just mode leaves the
        // ports and the other settings as they were.
        if (patch.mixedPort)
            settings_.mixedPort = *patch.mixedPort;
        if (patch.redirPort)
            settings_.redirPort = *patch.redirPort;
        if (patch.tproxyPort)
            settings_.tproxyPort = *patch.tproxyPort;
        if (patch.allowLan)
            settings_.allowLan = *patch.allowLan;
        if (patch.mode)
            settings_.mode = *patch.mode;
        if (patch.logLevel)
            settings_.logLevel = *patch.logLevel;
        if (patch.ipv6)
            settings_.ipv6 = *patch.ipv6;
        if (patch.tunEnable)
            settings_.tunEnable = *patch.tunEnable;
        return std::nullopt;
    }
    // The file is never opened: the path is recorded and the file name alone decides.
    // "broken.yaml" in any directory is refused, anything else is accepted, and proxies_ stays the
    // same either way.
    std::optional<std::string> loadProfile(const std::filesystem::path& path) override {
        std::lock_guard lock(mutex_);
        loadedProfiles.push_back(path);
        if (path.filename() == "broken.yaml")
            return std::string("proxy group \"Proxy\": unknown member \"X\"");
        return std::nullopt;
    }

    std::vector<ProxyInfo> proxies() const override {
        std::lock_guard lock(mutex_);
        return proxies_;
    }
    std::optional<ProxyInfo> proxy(const std::string& name) const override {
        std::lock_guard lock(mutex_);
        for (const auto& p : proxies_)
            if (p.name == name)
                return p;
        return std::nullopt;
    }
    // The group is checked before the member. "nobody" gives UnknownGroup, "Auto" or the plain
    // proxy "HK 01" gives NotSelectable, and "REJECT" in "Proxy" gives UnknownMember because it is
    // not in that group's list. Only Ok changes now.
    SelectResult selectProxy(const std::string& group, const std::string& member) override {
        std::lock_guard lock(mutex_);
        for (auto& p : proxies_) {
            if (p.name != group)
                continue;
            if (!p.isGroup || p.type != "Selector")
                return SelectResult::NotSelectable;
            for (const auto& m : p.all) {
                if (m == member) {
                    p.now = member;
                    return SelectResult::Ok;
                }
            }
            return SelectResult::UnknownMember;
        }
        return SelectResult::UnknownGroup;
    }

    boost::asio::awaitable<std::pair<DelayResult, int>> testDelay(
        std::string name, std::string url, std::chrono::milliseconds timeout) override {
        {
            // Recorded before the name is checked, so calls for unknown proxies count as well. The
            // block must end before proxy() is called, which takes the same mutex.
            std::lock_guard lock(mutex_);
            delayCalls.push_back({name, url, timeout});
        }
        if (!proxy(name))
            co_return std::pair{DelayResult::UnknownProxy, 0};
        if (name == "日本 02") {
            // Behaves like an unreachable server: the test runs into its time-out.
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, timeout);
            // Waits the full time-out in real time, so a test that reaches this should pass a
            // short one. The failure is reported as Ok with delay 0, and no history record is
            // added.
            co_await timer.async_wait(boost::asio::use_awaitable);
            co_return std::pair{DelayResult::Ok, 0};
        }
        if (name == "a/b")
            co_return std::pair{DelayResult::Ok, 0};  // fails at once
        // Taken only now, after the last co_await on this path, so the mutex is not held while the
        // coroutine is suspended.
        std::lock_guard lock(mutex_);
        for (auto& p : proxies_)
            if (p.name == name)
                p.history.push_back({std::chrono::system_clock::now(), 42});
        co_return std::pair{DelayResult::Ok, 42};
    }

    // The members one after another, as testDelay scripts them.
    boost::asio::awaitable<std::pair<GroupDelayResult, std::vector<MemberDelay>>> testGroupDelay(
        std::string name, std::string url, std::chrono::milliseconds timeout) override {
        // A copy, so the loop below holds no lock while it awaits testDelay(), which locks for
        // itself.
        const auto group = proxy(name);
        if (!group)
            co_return std::pair{GroupDelayResult::UnknownGroup, std::vector<MemberDelay>{}};
        if (!group->isGroup)
            co_return std::pair{GroupDelayResult::NotAGroup, std::vector<MemberDelay>{}};
        std::vector<MemberDelay> delays;
        // For "Auto" this gives 42 for "HK 01", then 0 for "日本 02" once the time-out has passed.
        // Each member also adds its own entry to delayCalls.
        for (const std::string& member : group->all) {
            const auto [result, delay] = co_await testDelay(member, url, timeout);
            delays.push_back({member, result == DelayResult::Ok ? delay : 0});
        }
        co_return std::pair{GroupDelayResult::Ok, std::move(delays)};
    }

    ConnectionsSnapshot connections() const override {
        std::lock_guard lock(mutex_);
        return snapshot;
    }
    bool closeConnection(const std::string& id) override {
        std::lock_guard lock(mutex_);
        for (auto it = snapshot.connections.begin(); it != snapshot.connections.end(); ++it) {
            if (it->id == id) {
                // Erasing invalidates the iterator, so the method returns at once instead of going
                // on with the loop.
                snapshot.connections.erase(it);
                return true;
            }
        }
        return false;
    }
    void closeAllConnections() override {
        std::lock_guard lock(mutex_);
        snapshot.connections.clear();
        // Counted even when there was nothing to close.
        ++closeAllCalls;
    }
    TrafficSample traffic() const override {
        std::lock_guard lock(mutex_);
        return trafficSample;
    }

    std::shared_ptr<LogSubscription> subscribeLogs(LogLevel minimum) override {
        auto sub = std::make_shared<FakeLogSubscription>(ioc_.get_executor(), minimum);
        std::lock_guard lock(mutex_);
        // The engine keeps its own reference, so a test can inspect a subscription after the
        // subscriber has dropped it. Closed ones stay in the list, where push() ignores them.
        subscriptions.push_back(sub);
        return sub;
    }
    void log(LogLevel level, std::string payload) override {
        std::vector<std::shared_ptr<FakeLogSubscription>> subs;
        {
            std::lock_guard lock(mutex_);
            logged.push_back({level, payload});
            // The list is copied so that the pushes below run without the engine's mutex. The
            // shared pointers keep the subscriptions alive meanwhile.
            subs = subscriptions;
        }
        for (auto& s : subs)
            s->push({level, payload});
    }
    std::string version() const override { return "orvane-core 1.0.0"; }

    struct DelayCall {
        std::string name;
        std::string url;
        std::chrono::milliseconds timeout;
    };

    // Test-visible state; guard with lock() when the io_context is running.
    std::unique_lock<std::mutex> lock() const { return std::unique_lock(mutex_); }
    std::vector<GeneralPatch> patches;
    // While set, patchGeneral() returns this text as its error.
    std::optional<std::string> refusePatch;
    std::vector<std::filesystem::path> loadedProfiles;
    std::vector<DelayCall> delayCalls;
    ConnectionsSnapshot snapshot;
    TrafficSample trafficSample;
    int closeAllCalls = 0;
    std::vector<std::shared_ptr<FakeLogSubscription>> subscriptions;
    std::vector<LogEntry> logged;

private:
    // Held by reference: the context must outlive this engine and the subscriptions made on its
    // executor.
    boost::asio::io_context& ioc_;
    mutable std::mutex mutex_;
    std::filesystem::path home_;
    GeneralSettings settings_;
    std::vector<ProxyInfo> proxies_;
};

}  // namespace clash::testing
