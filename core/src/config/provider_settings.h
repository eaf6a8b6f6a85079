// The proxy-providers and rule-providers sections of a profile: where each provider's content
// comes from, where its copy is kept and how often it is refreshed. Checked for shape only; the
// engine resolves the paths inside the home directory and runs the providers.
#pragma once

#include "config/profile_limits.h"

#include <chrono>
#include <string>
#include <vector>

namespace YAML {
class Node;
}

namespace clash {

enum class ProviderVehicle { Http, File };

struct ProviderSource {
    std::string name;
    ProviderVehicle vehicle = ProviderVehicle::Http;
    std::string url;   // http only
    std::string path;  // as written (relative ones are taken from the home directory)
    std::chrono::seconds interval{0};  // 0: no periodic refresh
};

// A proxy provider's own health check of its proxies.
struct HealthCheckSettings {
    bool enable = false;
    std::string url;
    std::chrono::seconds interval{0};
    // Checks after the first only when a group over the provider carried a connection since.
    bool lazy = true;
    std::chrono::milliseconds timeout{5000};
};

struct ProxyProviderSettings {
    ProviderSource source;
    HealthCheckSettings healthCheck;
};

enum class RuleBehavior { Domain, IpCidr, Classical };
enum class RuleFormat { Yaml, Text };

struct RuleProviderSettings {
    ProviderSource source;
    RuleBehavior behavior = RuleBehavior::Classical;
    RuleFormat format = RuleFormat::Yaml;
};

// Both throw ConfigError naming the provider and the field. A null or missing section gives an
// empty list.
std::vector<ProxyProviderSettings> parseProxyProviders(const YAML::Node& section,
                                                       const ProfileLimits& limits);
std::vector<RuleProviderSettings> parseRuleProviders(const YAML::Node& section,
                                                     const ProfileLimits& limits);

// The names the controller reports: "HTTP" / "File"; "Domain" / "IPCIDR" / "Classical".
std::string_view vehicleName(ProviderVehicle vehicle);
std::string_view behaviorName(RuleBehavior behavior);

}  // namespace clash
