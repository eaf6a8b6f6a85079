// A profile as written: proxies, proxy groups and rules, checked for shape but not yet
// connected to each other (the engine builds the running configuration from it).
#pragma once

#include <yaml-cpp/node/node.h>

#include "config/config_error.h"
#include "config/profile_limits.h"
#include "config/provider_settings.h"

#include <chrono>
#include <string>
#include <unordered_set>
#include <vector>

namespace clash {

struct ProxySpec {
    std::string name;
    std::string type;
    YAML::Node node;
};

// Relay is a chain, not a choice: each member carries the connection to the next.
enum class GroupKind { Select, UrlTest, Fallback, LoadBalance, Relay };
// How a load-balance group spreads connections: one member per site, or each in turn.
enum class BalanceStrategy { ConsistentHashing, RoundRobin };

struct GroupSpec {
    std::string name;
    GroupKind kind = GroupKind::Select;
    std::vector<std::string> members;
    std::vector<std::string> use;  // proxy providers whose proxies follow the members
    std::string url;
    std::chrono::seconds interval{0};
    int tolerance = 0;  // ms
    std::chrono::milliseconds timeout{5000};
    // Health checks after the first only when the group carried a connection since the last.
    bool lazy = true;
    BalanceStrategy strategy = BalanceStrategy::ConsistentHashing;
};

struct RuleSpec {
    std::string type;  // as written, upper case: "DOMAIN-SUFFIX"
    std::string payload;
    std::string target;
    bool noResolve = false;
    std::size_t index = 0;  // position in the profile's list, for messages
};

struct Profile {
    std::vector<ProxySpec> proxies;
    std::vector<GroupSpec> groups;
    std::vector<RuleSpec> rules;
    std::vector<ProxyProviderSettings> proxyProviders;
    std::vector<RuleProviderSettings> ruleProviders;
    std::vector<std::string> ignoredSections;  // hosts, profile, experimental
};

// Throws ConfigError naming the entry that is wrong.
Profile parseProfile(const YAML::Node& root, const ProfileLimits& limits = {});
RuleSpec parseRuleLine(std::string_view line, std::size_t index);
// A rule without its target, as a classical rule provider writes it: "TYPE,PAYLOAD[,no-resolve]".
// The ConfigError it throws says what is wrong; the caller names the line.
RuleSpec parseRuleCondition(std::string_view line, std::size_t index);
// A `proxies` list (a profile's or a proxy provider's): every entry a mapping with a name that
// is not in `taken` (added there) and a type. Throws ConfigError naming the entry.
std::vector<ProxySpec> parseProxyList(const YAML::Node& list, std::size_t maxProxies,
                                      std::unordered_set<std::string>& taken);
// Adds the next rule of the profile's list, written as `line`, within the limit on their number.
void appendRule(std::vector<RuleSpec>& rules, std::string_view line, const ProfileLimits& limits);
// The error for a list item that is not a rule's text.
ConfigError ruleIsNotText(std::size_t index);

}  // namespace clash
