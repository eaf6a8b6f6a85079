// How many proxies, groups, rules and group members a profile may have.
#pragma once

#include <cstddef>

namespace clash {

struct ProfileLimits {
    std::size_t maxProxies = 10'000;
    std::size_t maxGroups = 2'000;
    std::size_t maxRules = 1'000'000;
    std::size_t maxMembers = 10'000;
};

}  // namespace clash
