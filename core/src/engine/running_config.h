// The configuration connections run on: outbounds, groups and compiled rules, built from a
// profile in one go and never changed afterwards (a reload builds a new one and swaps it).
#pragma once

#include "config/profile.h"
#include "group/delay_book.h"
#include "group/group.h"
#include "outbound/outbound.h"
#include "rules/geoip.h"
#include "rules/rule_set.h"

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace clash {

struct RunningConfig {
    std::vector<std::unique_ptr<Outbound>> owned;
    // DIRECT, REJECT, the profile's proxies and groups in profile order, GLOBAL.
    std::vector<Outbound*> ordered;
    std::unordered_map<std::string, Outbound*> byName;
    std::vector<GroupOutbound*> groups;  // GLOBAL included, last
    Outbound* direct = nullptr;
    Outbound* reject = nullptr;
    GroupOutbound* global = nullptr;
    RuleSet rules;  // targets are indexes into `ordered`
    std::shared_ptr<const GeoIp> geo;

    Outbound* find(const std::string& name) const {
        auto it = byName.find(name);
        return it == byName.end() ? nullptr : it->second;
    }
};

using OutboundFactory = std::function<std::unique_ptr<Outbound>(const YAML::Node&)>;

// Throws ConfigError naming the first problem: unknown proxy type, unknown member, unknown
// rule target, loop between groups, bad rule payload. `previous` carries selections over.
std::shared_ptr<RunningConfig> buildRunningConfig(const Profile& profile,
                                                  std::shared_ptr<const DelayBook> book,
                                                  std::shared_ptr<const GeoIp> geo,
                                                  const RunningConfig* previous,
                                                  const OutboundFactory& factory);

// The configuration before any profile: DIRECT, REJECT and GLOBAL over them.
std::shared_ptr<RunningConfig> emptyRunningConfig(std::shared_ptr<const DelayBook> book);

}  // namespace clash
