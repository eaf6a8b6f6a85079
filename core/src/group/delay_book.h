// Delay-test results per proxy name, the last ten of each, and the latest per test address (a
// group that checks with its own address chooses by what that address measured). Kept by the
// engine across profile reloads, so a reloaded profile still shows its proxies' recent delays.
#pragma once

#include "engine/engine_api.h"

#include <deque>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace clash {

class DelayBook {
public:
    static constexpr std::size_t kKeep = 10;
    // Test addresses remembered per proxy: those of its groups and a few the controller asked.
    static constexpr std::size_t kUrls = 8;

    void record(const std::string& name, DelayRecord r, std::string_view url = {});
    std::vector<DelayRecord> history(const std::string& name) const;
    // The latest delay (0 = failed), or nullopt when never tested.
    std::optional<int> last(const std::string& name) const;
    // The latest delay measured with `url`, or the latest of any address when none was.
    std::optional<int> last(const std::string& name, std::string_view url) const;

private:
    struct Entry {
        std::deque<DelayRecord> history;
        std::deque<std::pair<std::string, int>> byUrl;  // most recently measured last
    };
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace clash
