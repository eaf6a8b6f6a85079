// A rule provider's content, read into a rule set: a list of domains (with the patterns of
// domain_pattern.h), of address ranges, or of classical rules without targets, written as YAML
// ("payload:" and a list) or as text (one entry per line, "#" comments).
#pragma once

#include "config/profile_limits.h"
#include "config/provider_settings.h"
#include "config/yaml_limits.h"
#include "rules/rule_set.h"

#include <memory>
#include <string>
#include <string_view>

namespace clash {

struct RulePayload {
    std::shared_ptr<const RuleSet> rules;
    std::size_t count = 0;  // rules in the set
    // Classical lines of a type this core does not match (they are left out, not refused).
    std::size_t skipped = 0;
    std::string firstSkippedType;
};

// Throws ConfigError naming the line (or entry) that does not fit the behaviour.
RulePayload readRulePayload(std::string_view text, RuleBehavior behavior, RuleFormat format,
                            const YamlLimits& yamlLimits = {}, const ProfileLimits& limits = {});

}  // namespace clash
