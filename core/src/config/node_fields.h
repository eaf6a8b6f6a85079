// Reading one field of a profile's YAML with the complaint that names it: the sections of a
// profile (proxies, groups, providers) all read their scalars this way.
#pragma once

#include <string>

namespace YAML {
class Node;
}

namespace clash {

// Each throws ConfigError("<what> must be ...") when the node is missing or of the wrong kind.
std::string textField(const YAML::Node& node, const std::string& what);
int integerField(const YAML::Node& node, const std::string& what, int lo, int hi);
bool booleanField(const YAML::Node& node, const std::string& what);

}  // namespace clash
