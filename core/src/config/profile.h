// A profile as written: proxies, proxy groups and rules, checked for shape but not yet
// connected to each other (the engine builds the running configuration from it).
#pragma once

#include <yaml-cpp/node/node.h>

#include "config/config_error.h"
#include "config/profile_limits.h"

#include <chrono>
#include <string>
#include <vector>

namespace clash {

struct ProxySpec {
    std::string name;
    std::string type;
    YAML::Node node;
};

// Relay is a chain, not a choice: each member carries the connection to the next.
enum class GroupKind { Select, UrlTest, Fallback, LoadBalance, Relay };

struct GroupSpec {
    std::string name;
    GroupKind kind = GroupKind::Select;
    std::vector<std::string> members;
    std::string url;
    std::chrono::seconds interval{0};
    int tolerance = 0;  // ms
    std::chrono::milliseconds timeout{5000};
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
    std::vector<std::string> ignoredSections;  // dns, hosts, providers, ...
};

// Throws ConfigError naming the entry that is wrong.
Profile parseProfile(const YAML::Node& root, const ProfileLimits& limits = {});
RuleSpec parseRuleLine(std::string_view line, std::size_t index);
// Adds the next rule of the profile's list, written as `line`, within the limit on their number.
void appendRule(std::vector<RuleSpec>& rules, std::string_view line, const ProfileLimits& limits);
// The error for a list item that is not a rule's text.
ConfigError ruleIsNotText(std::size_t index);

}  // namespace clash
