/*
 * Keeps a short history of delay results per name, written under an exclusive lock and read under
 * a shared one; readers get copies, never references into the map.
 */
#include "group/delay_book.h"

#include <mutex>

namespace clash {

void DelayBook::record(const std::string& name, DelayRecord r) {
    std::unique_lock lock(mutex_);
    auto& q = entries_[name];
    // The newest sits at the back, where last() reads it, and trimming takes the oldest.
    q.push_back(r);
    while (q.size() > kKeep)
        q.pop_front();
}

std::vector<DelayRecord> DelayBook::history(const std::string& name) const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(name);
    if (it == entries_.end())
        return {};
    return {it->second.begin(), it->second.end()};
}

std::optional<int> DelayBook::last(const std::string& name) const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(name);
    if (it == entries_.end() || it->second.empty())
        return std::nullopt;
    return it->second.back().delay;
}

}  // namespace clash
