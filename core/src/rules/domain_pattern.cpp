#include "rules/domain_pattern.h"

namespace clash {

namespace {

// The last label of `name` (after its last dot), taken off `name` with the dot.
std::string_view takeLastLabel(std::string_view& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) {
        const std::string_view label = name;
        name = {};
        return label;
    }
    const std::string_view label = name.substr(dot + 1);
    name = name.substr(0, dot);
    return label;
}

}  // namespace

bool matchDomainPattern(std::string_view pattern, std::string_view host) {
    const bool anyDepth = !pattern.empty() && pattern.front() == '.';
    if (anyDepth)
        pattern.remove_prefix(1);
    if (pattern.empty() || host.empty())
        return false;
    bool hostLeft = true;
    while (!pattern.empty()) {
        if (!hostLeft)
            return false;
        const std::string_view want = takeLastLabel(pattern);
        hostLeft = host.find('.') != std::string_view::npos;
        const std::string_view have = takeLastLabel(host);
        if (want != "*" && want != have)
            return false;
        if (want == "*" && have.empty())
            return false;
    }
    // Every label of the pattern is used up: the host must end here, or go on under a leading dot.
    return anyDepth ? hostLeft : !hostLeft;
}

}  // namespace clash
