#include "stats/connection_tracker.h"

namespace clash {

void TrackedConnection::addUpload(std::uint64_t n) {
    upload_.fetch_add(n, std::memory_order_relaxed);
    tracker_.addUpload(n);
}

void TrackedConnection::addDownload(std::uint64_t n) {
    download_.fetch_add(n, std::memory_order_relaxed);
    tracker_.addDownload(n);
}

ConnectionInfo TrackedConnection::info() const {
    ConnectionInfo i = info_;
    i.upload = upload_.load(std::memory_order_relaxed);
    i.download = download_.load(std::memory_order_relaxed);
    i.metadata.process = process();
    return i;
}

std::shared_ptr<const ProcessInfo> TrackedConnection::process() const {
    std::lock_guard lock(processMutex_);
    return process_;
}

void TrackedConnection::setProcess(std::shared_ptr<const ProcessInfo> process) {
    std::lock_guard lock(processMutex_);
    process_ = std::move(process);
}

void TrackedConnection::setCloser(std::function<void()> closer) {
    std::unique_lock lock(closerMutex_);
    // If close() came first, the closer runs here at once, so the request is not lost.
    if (closed_) {
        lock.unlock();
        if (closer)
            closer();
        return;
    }
    closer_ = std::move(closer);
}

void TrackedConnection::close() {
    std::function<void()> c;
    {
        std::lock_guard lock(closerMutex_);
        if (closed_)
            return;
        closed_ = true;
        // Moved out to run after the unlock, since a closer that came back to this object would
        // deadlock on the mutex.
        c = std::move(closer_);
    }
    if (c)
        c();
}

std::shared_ptr<TrackedConnection> ConnectionTracker::open(ConnectionInfo info) {
    auto c = std::make_shared<TrackedConnection>(*this, std::move(info));
    std::lock_guard lock(mutex_);
    c->sequence_ = nextSequence_++;
    byId_[c->id()] = c->sequence_;
    bySequence_[c->sequence_] = c;
    return c;
}

void ConnectionTracker::finish(const TrackedConnection& c) {
    std::lock_guard lock(mutex_);
    byId_.erase(c.id());
    bySequence_.erase(c.sequence_);
}

ConnectionsSnapshot ConnectionTracker::snapshot() const {
    ConnectionsSnapshot s;
    std::lock_guard lock(mutex_);
    s.uploadTotal = uploadTotal_.load();
    s.downloadTotal = downloadTotal_.load();
    s.connections.reserve(bySequence_.size());
    for (const auto& [seq, c] : bySequence_)
        s.connections.push_back(c->info());
    return s;
}

std::size_t ConnectionTracker::size() const {
    std::lock_guard lock(mutex_);
    return bySequence_.size();
}

std::vector<std::shared_ptr<TrackedConnection>> ConnectionTracker::withoutProcess(
    std::size_t limit) const {
    std::vector<std::shared_ptr<TrackedConnection>> out;
    std::lock_guard lock(mutex_);
    for (const auto& [seq, c] : bySequence_) {
        if (out.size() >= limit)
            break;
        if (!c->process())
            out.push_back(c);
    }
    return out;
}

bool ConnectionTracker::close(const std::string& id) {
    std::shared_ptr<TrackedConnection> c;
    {
        std::lock_guard lock(mutex_);
        auto it = byId_.find(id);
        if (it == byId_.end())
            return false;
        // The copied pointer keeps the connection alive once the lock is gone, even if finish()
        // drops it meanwhile.
        c = bySequence_.at(it->second);
    }
    c->close();
    return true;
}

void ConnectionTracker::closeAll() {
    std::vector<std::shared_ptr<TrackedConnection>> all;
    {
        std::lock_guard lock(mutex_);
        for (auto& [seq, c] : bySequence_)
            all.push_back(c);
    }
    for (auto& c : all)
        c->close();
}

void ConnectionTracker::tick() {
    std::lock_guard lock(mutex_);
    // Each total is read once, so bytes added meanwhile fall into the next sample: with lastUp_
    // 1000 and a total of 1500, the sample gets 500 and lastUp_ becomes 1500.
    const auto up = uploadTotal_.load(), down = downloadTotal_.load();
    sample_ = {up - lastUp_, down - lastDown_};
    lastUp_ = up;
    lastDown_ = down;
}

TrafficSample ConnectionTracker::traffic() const {
    std::lock_guard lock(mutex_);
    return sample_;
}

}  // namespace clash
