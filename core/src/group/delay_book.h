// Delay-test results per proxy name, the last ten of each. Kept by the engine across profile
// reloads, so a reloaded profile still shows its proxies' recent delays.
#pragma once

#include "engine/engine_api.h"

#include <deque>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace clash {

class DelayBook {
public:
    static constexpr std::size_t kKeep = 10;

    void record(const std::string& name, DelayRecord r);
    std::vector<DelayRecord> history(const std::string& name) const;
    // The latest delay (0 = failed), or nullopt when never tested.
    std::optional<int> last(const std::string& name) const;

private:
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, std::deque<DelayRecord>> entries_;
};

}  // namespace clash
