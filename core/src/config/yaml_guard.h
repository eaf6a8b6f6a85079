// Loads YAML from outside with bounds: yaml-cpp itself would expand aliases without limit
// (a few hundred bytes of nested anchors can stand for billions of nodes), so the event
// stream is scanned first, counting every node as it would be after alias expansion.
#pragma once

#include <yaml-cpp/node/node.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace clash {

struct YamlLimits {
    std::size_t maxBytes = 16u << 20;            // the document's own size
    std::uint64_t maxExpandedNodes = 4'000'000;  // nodes after following every alias
    std::size_t maxDepth = 64;                   // nesting of mappings and sequences
};

// Throws ConfigError with a message saying which bound was broken or where the syntax is wrong.
YAML::Node loadBoundedYaml(std::string_view text, const YamlLimits& limits = {});

}  // namespace clash
