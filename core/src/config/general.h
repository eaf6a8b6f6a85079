// The general settings from the home directory's config.yaml.
#pragma once

#include "engine/engine_api.h"

#include <cstdint>
#include <string>
#include <vector>

namespace YAML {
class Node;
}

namespace clash {

// Reads the general keys of a parsed config.yaml. Values of the wrong type keep their
// defaults and add a line to `warnings`; other keys are ignored.
GeneralSettings parseGeneral(const YAML::Node& root, std::vector<std::string>& warnings);

// The one range a port setting may take, whoever sets it; 0 means "not listening".
constexpr bool isPortNumber(std::int64_t value) {
    return value >= 0 && value <= 65535;
}

// Keys that name controller or UI settings: never taken from a profile.
bool isControllerKey(std::string_view key);

}  // namespace clash
