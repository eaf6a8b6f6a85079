/*
 * Keeps a short delay history per name, with the newest figure for each test address beside it.
 * Recording takes the mutex exclusively and the lookups take it shared, so readers run side by
 * side and never see a half-updated entry. Lookups go through find, so asking about an unknown
 * name creates no entry.
 */
#include "group/delay_book.h"

#include <algorithm>
#include <mutex>

namespace clash {

void DelayBook::record(const std::string& name, DelayRecord r, std::string_view url) {
    std::unique_lock lock(mutex_);
    Entry& e = entries_[name];
    e.history.push_back(r);
    while (e.history.size() > kKeep)
        e.history.pop_front();
    if (url.empty())
        return;
    // Erasing the old figure and appending the new one keeps one entry per address in order of
    // measurement, so the trim below drops the address measured longest ago.
    const auto same =
        std::find_if(e.byUrl.begin(), e.byUrl.end(), [&](const auto& u) { return u.first == url; });
    if (same != e.byUrl.end())
        e.byUrl.erase(same);
    e.byUrl.emplace_back(std::string(url), r.delay);
    while (e.byUrl.size() > kUrls)
        e.byUrl.pop_front();
}

std::vector<DelayRecord> DelayBook::history(const std::string& name) const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(name);
    if (it == entries_.end())
        return {};
    return {it->second.history.begin(), it->second.history.end()};
}

std::optional<int> DelayBook::last(const std::string& name) const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(name);
    if (it == entries_.end() || it->second.history.empty())
        return std::nullopt;
    return it->second.history.back().delay;
}

std::optional<int> DelayBook::last(const std::string& name, std::string_view url) const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(name);
    if (it == entries_.end() || it->second.history.empty())
        return std::nullopt;
    for (const auto& [u, delay] : it->second.byUrl)
        if (u == url)
            return delay;
    return it->second.history.back().delay;
}

}  // namespace clash
