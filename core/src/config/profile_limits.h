// How many proxies, groups, rules, group members and providers a profile may have.
#pragma once

#include <cstddef>

namespace clash {

struct ProfileLimits {
    std::size_t maxProxies = 10'000;
    std::size_t maxGroups = 2'000;
    std::size_t maxRules = 1'000'000;
    std::size_t maxMembers = 10'000;
    std::size_t maxProviders = 200;  // of each kind
    // Proxies all proxy providers together bring into a running configuration.
    std::size_t maxProviderProxies = 50'000;
};

}  // namespace clash
