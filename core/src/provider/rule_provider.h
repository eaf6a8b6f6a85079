// A rule provider: domains, address ranges or classical rules, downloaded or read from a file.
// RULE-SET rules hold it as their source and see each refresh's set at once; the profile's own
// rules are not compiled again.
#pragma once

#include "config/profile_limits.h"
#include "config/yaml_limits.h"
#include "provider/provider.h"
#include "rules/rule_set.h"

#include <atomic>
#include <memory>

namespace clash {

// What RULE-SET rules hold: the provider's set as it is now, without the provider itself (its
// strand belongs to the engine's io_context, which a configuration may outlive).
class RuleHolder final : public RuleSource {
public:
    std::shared_ptr<const RuleSet> current() const override { return rules_.load(); }
    void set(std::shared_ptr<const RuleSet> rules) { rules_.store(std::move(rules)); }

private:
    std::atomic<std::shared_ptr<const RuleSet>> rules_;
};

class RuleProvider final : public Provider {
public:
    RuleProvider(RuleProviderSettings spec, std::filesystem::path file, ProviderContext context,
                 YamlLimits yamlLimits, ProfileLimits limits);

    std::shared_ptr<const RuleSource> rules() const { return holder_; }
    std::size_t ruleCount() const { return count_.load(); }
    RuleBehavior behavior() const { return spec_.behavior; }

protected:
    std::string check(std::string_view text) override;
    std::string take() override;

private:
    RuleProviderSettings spec_;
    YamlLimits yamlLimits_;
    ProfileLimits limits_;
    std::shared_ptr<const RuleSet> pending_;  // check() to take()
    std::size_t pendingCount_ = 0;
    std::string pendingNote_;
    std::shared_ptr<RuleHolder> holder_ = std::make_shared<RuleHolder>();
    std::atomic<std::size_t> count_{0};
};

}  // namespace clash
