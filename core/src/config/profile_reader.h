// Reads a profile from its text in one pass over libyaml's events, with the YAML bounds checked
// as it goes. The rule list (a hundred thousand lines in a large subscription) becomes rule
// specs straight from the events; only the small sections become a document.
#pragma once

#include "config/profile.h"
#include "config/yaml_guard.h"

#include <yaml-cpp/node/node.h>

#include <string_view>

namespace clash {

struct ProfileText {
    Profile profile;
    YAML::Node root;  // the document without its top-level rules (tun, dns, ... are read from it)
};

// Throws ConfigError as loadBoundedYaml and parseProfile do, with the same messages.
ProfileText readProfile(std::string_view text, const YamlLimits& yamlLimits = {},
                        const ProfileLimits& limits = {});

}  // namespace clash
