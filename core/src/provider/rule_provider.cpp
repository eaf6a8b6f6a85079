/*
 * Parses rule text into a set and publishes it by swapping the pointer inside one lasting holder,
 * so rules that keep the holder see the new set without being built again.
 */
#include "provider/rule_provider.h"

#include "config/config_error.h"
#include "rules/rule_payload.h"

namespace clash {

RuleProvider::RuleProvider(RuleProviderSettings spec, std::filesystem::path file,
                           ProviderContext context, YamlLimits yamlLimits, ProfileLimits limits)
    : Provider("rule provider", spec.source, std::move(file), std::move(context)),
      spec_(std::move(spec)),
      yamlLimits_(yamlLimits),
      limits_(limits) {}

std::string RuleProvider::check(std::string_view text) {
    try {
        RulePayload payload =
            readRulePayload(text, spec_.behavior, spec_.format, yamlLimits_, limits_);
        pending_ = std::move(payload.rules);
        pendingCount_ = payload.count;
        pendingNote_.clear();
        // Skipped lines do not refuse the content; with 3 skipped, the note gives the first type
        // followed by ", ...".
        if (payload.skipped > 0)
            pendingNote_ = ", " + std::to_string(payload.skipped) +
                           " lines of types this core does not match left out (" +
                           payload.firstSkippedType + (payload.skipped > 1 ? ", ..." : "") + ")";
        return {};
    } catch (const ConfigError& e) {
        return e.what();
    }
}

std::string RuleProvider::take() {
    // The set goes first and the count after it, each by its own atomic store, so readers need no
    // lock.
    holder_->set(std::move(pending_));
    count_.store(pendingCount_);
    return std::to_string(pendingCount_) + (pendingCount_ == 1 ? " rule" : " rules") + pendingNote_;
}

}  // namespace clash
