// The bounds on YAML read from outside (profiles, config.yaml): what the reader refuses.
#pragma once

#include <cstddef>
#include <cstdint>

namespace clash {

struct YamlLimits {
    std::size_t maxBytes = 16u << 20;            // the document's own size
    std::uint64_t maxExpandedNodes = 4'000'000;  // nodes after following every alias
    std::size_t maxDepth = 64;                   // nesting of mappings and sequences
    // Nodes written inside one outermost [...] or {...}: yaml-cpp holds every token of such a
    // collection in memory until it ends. Real profiles use flow style for one proxy or one
    // member list at a time.
    std::uint64_t maxFlowNodes = 100'000;
};

}  // namespace clash
