// Live connections and traffic totals, as the controller reports them.
#pragma once

#include "engine/engine_api.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace clash {

class ConnectionTracker;

class TrackedConnection {
public:
    TrackedConnection(ConnectionTracker& tracker, ConnectionInfo info)
        : tracker_(tracker), info_(std::move(info)), process_(std::move(info_.metadata.process)) {}

    const std::string& id() const { return info_.id; }
    // As dialled; the process is kept apart, as a listing may find it later from any thread.
    const Metadata& metadata() const { return info_.metadata; }
    std::shared_ptr<const ProcessInfo> process() const;
    void setProcess(std::shared_ptr<const ProcessInfo> process);
    void addUpload(std::uint64_t n);
    void addDownload(std::uint64_t n);
    ConnectionInfo info() const;

    // What closing by id does (set by the session; called from any thread).
    void setCloser(std::function<void()> closer);
    void close();

private:
    friend class ConnectionTracker;
    ConnectionTracker& tracker_;
    ConnectionInfo info_;  // upload/download kept in the atomics below
    std::atomic<std::uint64_t> upload_{0};
    std::atomic<std::uint64_t> download_{0};
    std::uint64_t sequence_ = 0;
    mutable std::mutex processMutex_;
    std::shared_ptr<const ProcessInfo> process_;
    std::mutex closerMutex_;
    std::function<void()> closer_;
    bool closed_ = false;
};

class ConnectionTracker {
public:
    // Registers a connection; it stays listed until `finish` (or the returned handle's owner
    // calls finish on destruction through Registration).
    std::shared_ptr<TrackedConnection> open(ConnectionInfo info);
    void finish(const TrackedConnection& c);

    ConnectionsSnapshot snapshot() const;
    std::size_t size() const;
    // Up to `limit` listed connections whose process is not known yet, oldest first.
    std::vector<std::shared_ptr<TrackedConnection>> withoutProcess(std::size_t limit) const;
    bool close(const std::string& id);
    void closeAll();

    void addUpload(std::uint64_t n) { uploadTotal_.fetch_add(n, std::memory_order_relaxed); }
    void addDownload(std::uint64_t n) { downloadTotal_.fetch_add(n, std::memory_order_relaxed); }
    std::uint64_t uploadTotal() const { return uploadTotal_.load(); }
    std::uint64_t downloadTotal() const { return downloadTotal_.load(); }

    // Called once a second: the bytes since the previous tick become the traffic sample.
    void tick();
    TrafficSample traffic() const;

private:
    mutable std::mutex mutex_;
    std::uint64_t nextSequence_ = 0;
    std::map<std::uint64_t, std::shared_ptr<TrackedConnection>> bySequence_;  // oldest first
    std::unordered_map<std::string, std::uint64_t> byId_;
    std::atomic<std::uint64_t> uploadTotal_{0}, downloadTotal_{0};
    std::uint64_t lastUp_ = 0, lastDown_ = 0;
    TrafficSample sample_;
};

}  // namespace clash

namespace clash {

// Keeps a connection listed while it lives.
class TrackedHandle {
public:
    TrackedHandle() = default;
    TrackedHandle(ConnectionTracker& tracker, std::shared_ptr<TrackedConnection> c)
        : tracker_(&tracker), conn_(std::move(c)) {}
    TrackedHandle(TrackedHandle&& o) noexcept : tracker_(o.tracker_), conn_(std::move(o.conn_)) {}
    TrackedHandle& operator=(TrackedHandle&& o) noexcept {
        if (this != &o) {
            reset();
            tracker_ = o.tracker_;
            conn_ = std::move(o.conn_);
        }
        return *this;
    }
    ~TrackedHandle() { reset(); }
    void reset() {
        if (conn_ && tracker_)
            tracker_->finish(*conn_);
        conn_.reset();
    }
    TrackedConnection* operator->() const { return conn_.get(); }
    TrackedConnection& operator*() const { return *conn_; }
    explicit operator bool() const { return conn_ != nullptr; }

private:
    ConnectionTracker* tracker_ = nullptr;
    std::shared_ptr<TrackedConnection> conn_;
};

}  // namespace clash
