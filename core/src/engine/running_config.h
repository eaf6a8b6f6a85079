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
#include <utility>
#include <vector>

namespace clash {

// What the profile's providers hold at the moment a configuration is built.
struct ProviderContents {
    // Proxy provider name -> its proxies as its file writes them (absent: nothing loaded yet).
    std::unordered_map<std::string, std::shared_ptr<const std::vector<ProxySpec>>> proxies;
    // Rule provider name -> its set, which RULE-SET rules consult at each match.
    std::unordered_map<std::string, std::shared_ptr<const RuleSource>> rules;
    // Proxies all providers together may bring in; the rest are left out with a warning.
    std::size_t maxProxies = ProfileLimits{}.maxProviderProxies;
};

struct RunningConfig {
    std::vector<std::unique_ptr<Outbound>> owned;
    // As listed: DIRECT, REJECT, the profile's proxies, the providers' proxies, the groups in
    // profile order, GLOBAL.
    std::vector<Outbound*> ordered;
    // What rules can name, by the index a rule's target holds: DIRECT, REJECT, the profile's
    // proxies and groups, GLOBAL. The same for every configuration built from one profile, so
    // the compiled rules outlive a refresh of the providers.
    std::vector<Outbound*> ruleTargets;
    std::unordered_map<std::string, Outbound*> byName;
    std::vector<GroupOutbound*> groups;  // GLOBAL included, last
    Outbound* direct = nullptr;
    Outbound* reject = nullptr;
    GroupOutbound* global = nullptr;
    std::shared_ptr<const RuleSet> rules;
    std::shared_ptr<const GeoIp> geo;
    // Each proxy provider's proxies as built here, in its order.
    std::unordered_map<std::string, std::vector<Outbound*>> providerProxies;
    // The profile's own proxies of a kind this core does not build: name and written type.
    std::vector<std::pair<std::string, std::string>> unsupported;
    // Providers' proxies left out (a name taken, the limit reached), one line each.
    std::vector<std::string> warnings;

    Outbound* find(const std::string& name) const {
        auto it = byName.find(name);
        return it == byName.end() ? nullptr : it->second;
    }
};

using OutboundFactory = std::function<std::unique_ptr<Outbound>(const YAML::Node&)>;

// Throws ConfigError naming the first problem: malformed proxy fields, unknown member, unknown
// rule target or rule provider, loop between groups, bad rule payload. A proxy of a kind the
// factory does not build becomes an UnsupportedOutbound. `previous` carries selections over.
std::shared_ptr<RunningConfig> buildRunningConfig(const Profile& profile,
                                                  std::shared_ptr<const DelayBook> book,
                                                  std::shared_ptr<const GeoIp> geo,
                                                  const RunningConfig* previous,
                                                  const OutboundFactory& factory,
                                                  const ProviderContents& providers = {});

// The configuration `current` (built from `profile`) with the proxy providers' proxies as they
// are now: outbounds and groups built again, selections carried over, the compiled rules kept.
std::shared_ptr<RunningConfig> rebuildWithProviders(const Profile& profile,
                                                    const RunningConfig& current,
                                                    std::shared_ptr<const DelayBook> book,
                                                    const OutboundFactory& factory,
                                                    const ProviderContents& providers);

// The configuration before any profile: DIRECT, REJECT and GLOBAL over them.
std::shared_ptr<RunningConfig> emptyRunningConfig(std::shared_ptr<const DelayBook> book);

}  // namespace clash
