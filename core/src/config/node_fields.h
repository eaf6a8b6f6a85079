// Reading one field of a profile's YAML with the complaint that names it: the sections of a
// profile (proxies, groups, providers) all read their scalars this way.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace YAML {
class Node;
}

namespace clash {

// Each throws ConfigError("<what> must be ...") when the node is missing or of the wrong kind.
std::string textField(const YAML::Node& node, const std::string& what);
int integerField(const YAML::Node& node, const std::string& what, int lo, int hi);
bool booleanField(const YAML::Node& node, const std::string& what);

// The value `text` names among `choices`, or nullopt: the caller says what is wrong with it.
template <class E>
std::optional<E> oneOf(std::string_view text,
                       std::initializer_list<std::pair<std::string_view, E>> choices) {
    for (const auto& [name, value] : choices)
        if (name == text)
            return value;
    return std::nullopt;
}

}  // namespace clash
