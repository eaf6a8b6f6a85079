// Loads YAML from outside with bounds. yaml-cpp builds its whole token queue and document
// before anything can be checked (15 MB of nested brackets cost it gigabytes), and it would
// expand aliases without limit, so the text is first read with libyaml's event API, which
// looks ahead only a bounded window: nesting, node counts (as they would be after following
// every alias) and the size of one flow collection are checked while reading, and a hostile
// document is refused after reading no further than the bound it breaks.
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
    // Nodes written inside one outermost [...] or {...}: yaml-cpp holds every token of such a
    // collection in memory until it ends. Real profiles use flow style for one proxy or one
    // member list at a time.
    std::uint64_t maxFlowNodes = 100'000;
};

// Throws ConfigError with a message saying which bound was broken or where the syntax is wrong.
YAML::Node loadBoundedYaml(std::string_view text, const YamlLimits& limits = {});

// Checks `text` against `limits` without building a document; throws as loadBoundedYaml does.
void checkYamlBounds(std::string_view text, const YamlLimits& limits = {});

}  // namespace clash
