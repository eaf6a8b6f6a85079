#include "config/profile_reader.h"

#include <yaml-cpp/yaml.h>
#include <yaml.h>

#include <algorithm>

namespace clash {

namespace {

// Passes events to the node builder, except the items of the top-level "rules" list, which
// become rule specs as they arrive.
class ProfileEvents final : public YamlEventSink {
public:
    ProfileEvents(std::string_view text, const ProfileLimits& limits)
        : text_(text), limits_(limits) {}

    void onEvent(const yaml_event_s& ev) override {
        if (inRules_) {
            rulesEvent(ev);
            return;
        }
        if (rootIsMap_ && depth_ == 1 && !atKey_ && lastKey_ == "rules" && !sawRules_ &&
            ev.type == YAML_SEQUENCE_START_EVENT && ev.data.sequence_start.anchor == nullptr) {
            // The key was handed to the builder already; the list stays out of the document.
            builder_.dropPendingKey();
            inRules_ = true;
            sawRules_ = true;
            reserveRules(ev.start_mark.index);
            return;
        }
        builder_.onEvent(ev);
        track(ev);
    }

    ProfileText finish() {
        ProfileText out;
        out.root = builder_.root();
        out.profile = parseProfile(out.root, limits_);
        if (sawRules_)
            out.profile.rules = std::move(rules_);
        return out;
    }

private:
    // A rule per line is the usual layout: room for that many, so that a hundred thousand rules
    // are not moved again and again as the list grows (the lines after the rules are few).
    void reserveRules(std::size_t from) {
        if (from >= text_.size())
            return;
        const auto lines = static_cast<std::size_t>(
            std::count(text_.begin() + static_cast<std::ptrdiff_t>(from), text_.end(), '\n'));
        rules_.reserve(std::min(lines + 1, limits_.maxRules));
    }

    void rulesEvent(const yaml_event_s& ev) {
        switch (ev.type) {
            case YAML_SCALAR_EVENT:
                appendRule(rules_,
                           std::string_view(reinterpret_cast<const char*>(ev.data.scalar.value),
                                            ev.data.scalar.length),
                           limits_);
                break;
            case YAML_ALIAS_EVENT: {
                const YAML::Node* n =
                    builder_.anchored(reinterpret_cast<const char*>(ev.data.alias.anchor));
                if (n == nullptr || !n->IsScalar())
                    throw ruleIsNotText(rules_.size());
                appendRule(rules_, n->Scalar(), limits_);
                break;
            }
            case YAML_SEQUENCE_END_EVENT:
                inRules_ = false;
                atKey_ = true;  // the value of "rules" is complete
                break;
            default:  // a list or mapping where a rule's text belongs
                throw ruleIsNotText(rules_.size());
        }
    }

    // Where the next node goes: depth of open collections, and at depth 1 whether it is a key of
    // the top-level mapping (and which key came last).
    void track(const yaml_event_s& ev) {
        switch (ev.type) {
            case YAML_MAPPING_START_EVENT:
            case YAML_SEQUENCE_START_EVENT:
                if (depth_ == 0 && !started_) {
                    started_ = true;
                    rootIsMap_ = ev.type == YAML_MAPPING_START_EVENT;
                    atKey_ = true;
                } else if (depth_ == 1 && atKey_) {
                    lastKey_.clear();  // a collection as a key
                }
                ++depth_;
                break;
            case YAML_MAPPING_END_EVENT:
            case YAML_SEQUENCE_END_EVENT:
                if (depth_ > 0 && --depth_ == 1)
                    atKey_ = !atKey_;
                break;
            case YAML_SCALAR_EVENT:
            case YAML_ALIAS_EVENT:
                if (depth_ == 0) {
                    started_ = true;  // a document that is one scalar
                } else if (depth_ == 1) {
                    if (atKey_)
                        lastKey_ =
                            ev.type == YAML_SCALAR_EVENT
                                ? std::string(reinterpret_cast<const char*>(ev.data.scalar.value),
                                              ev.data.scalar.length)
                                : std::string();
                    atKey_ = !atKey_;
                }
                break;
            case YAML_DOCUMENT_END_EVENT:
                rootIsMap_ = false;  // later documents are not read
                break;
            default:
                break;
        }
    }

    std::string_view text_;
    const ProfileLimits& limits_;
    YamlNodeBuilder builder_;
    std::vector<RuleSpec> rules_;
    int depth_ = 0;
    bool started_ = false;
    bool rootIsMap_ = false;
    bool atKey_ = false;
    std::string lastKey_;
    bool inRules_ = false;
    bool sawRules_ = false;
};

}  // namespace

ProfileText readProfile(std::string_view text, const YamlLimits& yamlLimits,
                        const ProfileLimits& limits) {
    ProfileEvents events(text, limits);
    readBoundedYaml(text, yamlLimits, events);
    return events.finish();
}

}  // namespace clash
