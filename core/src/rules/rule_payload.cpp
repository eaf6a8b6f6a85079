/*
 * Turns a provider's text into a finished rule set, one entry at a time. YAML is parsed whole and
 * its payload list walked, plain text is cut into lines, and both feed the same builder, which
 * dispatches on the behaviour and adds rules with target 0. An error in one entry is rethrown with
 * its position and text and ends the whole read. The builder's finish() must come last, since it
 * builds the set's lookup tables and moves the result out.
 */
#include "rules/rule_payload.h"

#include "config/config_error.h"
#include "config/profile.h"
#include "config/yaml_guard.h"

#include <yaml-cpp/yaml.h>

namespace clash {

namespace {

std::string_view stripBlanks(std::string_view s) {
    // "\r" counts as a blank, so lines that end in "\r\n" lose it after being cut at "\n".
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

// Letters, digits, '-', '_', '.', the pattern's '*', and the bytes of names in other scripts
// written as UTF-8: anything else (a space, '<', ',', ':') means the list is not a list of names.
bool plausibleDomain(std::string_view d) {
    if (d.empty())
        return false;
    for (const char ch : d) {
        const auto c = static_cast<unsigned char>(ch);
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '*' ||
                        c >= 0x80;
        if (!ok)
            return false;
    }
    return true;
}

class PayloadBuilder {
public:
    PayloadBuilder(RuleBehavior behavior, const ProfileLimits& limits, const char* unit)
        : behavior_(behavior), limits_(limits), unit_(unit), set_(std::make_shared<RuleSet>()) {}

    void add(std::string_view entry) {
        // Taken before anything can throw and advanced for blank lines too, so it is the entry's
        // position, not the number of rules.
        const std::size_t index = next_++;
        // The limit is on accepted entries: comments and skipped types do not use it up. With a
        // limit of 3, the entry passed in after three accepted ones is refused.
        if (out_.count >= limits_.maxRules)
            throw ConfigError("more than " + std::to_string(limits_.maxRules) + " rules");
        try {
            switch (behavior_) {
                case RuleBehavior::Domain:
                    addDomain(entry);
                    break;
                case RuleBehavior::IpCidr:
                    set_->add(RuleType::IpCidr, entry, 0, false);
                    ++out_.count;
                    break;
                case RuleBehavior::Classical:
                    addClassical(entry, index);
                    break;
            }
        } catch (const ConfigError& e) {
            // Only the first 80 bytes are quoted, which keeps the message short for an overlong
            // entry.
            throw ConfigError(std::string(unit_) + " " + std::to_string(index + 1) + " (" +
                              std::string(entry.substr(0, 80)) + "): " + e.what());
        }
    }

    // A blank or comment line: counted, so that later lines keep their numbers.
    void skipLine() { ++next_; }

    RulePayload finish() {
        set_->finish();
        // The set is moved out, so a builder serves for one finish() and no add() after it.
        out_.rules = std::move(set_);
        return std::move(out_);
    }

private:
    void addDomain(std::string_view entry) {
        std::string_view name = entry;
        // "+.example.com" becomes a suffix rule for "example.com". A bare "+." is too short for
        // this, keeps its "+" and is refused as not a domain.
        const bool withSubdomains = name.size() > 2 && name.substr(0, 2) == "+.";
        if (withSubdomains)
            name.remove_prefix(2);
        if (!plausibleDomain(name))
            throw ConfigError("not a domain");
        // front() relies on plausibleDomain() having refused an empty name.
        const bool pattern =
            name.find('*') != std::string_view::npos || (!withSubdomains && name.front() == '.');
        if (!pattern) {
            set_->add(withSubdomains ? RuleType::DomainSuffix : RuleType::Domain, name, 0, false);
        } else if (withSubdomains) {
            // "+.*.example.com": the pattern itself and every name under it.
            set_->add(RuleType::DomainWildcard, name, 0, false);
            set_->add(RuleType::DomainWildcard, "." + std::string(name), 0, false);
        } else {
            set_->add(RuleType::DomainWildcard, name, 0, false);
        }
        // Counts the entry, so a "+." pattern that put two rules into the set still adds one.
        ++out_.count;
    }

    void addClassical(std::string_view entry, std::size_t index) {
        RuleSpec r = parseRuleCondition(entry, index);
        RuleType type{};
        if (!ruleTypeFromText(r.type, type)) {
            // An unknown type does not fail the list; the first one is remembered so that the
            // caller can name an example.
            if (out_.skipped++ == 0)
                out_.firstSkippedType = r.type;
            return;
        }
        // A RULE-SET here would nest one set in another, and a MATCH would make the set hit every
        // connection.
        if (type == RuleType::RuleSet || type == RuleType::Match)
            throw ConfigError(r.type + " cannot be used inside a rule provider");
        set_->add(type, r.payload, 0, r.noResolve);
        ++out_.count;
    }

    RuleBehavior behavior_;
    // Held by reference, so the limits must outlive the builder.
    const ProfileLimits& limits_;
    const char* unit_;
    std::shared_ptr<RuleSet> set_;
    RulePayload out_;
    std::size_t next_ = 0;
};

}  // namespace

RulePayload readRulePayload(std::string_view text, RuleBehavior behavior, RuleFormat format,
                            const YamlLimits& yamlLimits, const ProfileLimits& limits) {
    if (format == RuleFormat::Yaml) {
        PayloadBuilder builder(behavior, limits, "entry");
        const YAML::Node root = loadBoundedYaml(text, yamlLimits);
        if (!root || !root.IsMap())
            throw ConfigError("the rules are not a YAML mapping with a payload list");
        const YAML::Node payload = root["payload"];
        if (!payload || !payload.IsSequence())
            throw ConfigError("the rules have no payload list");
        std::size_t i = 0;
        for (const YAML::Node& n : payload) {
            // Counted before the check, so this number is the same one-based position that add()
            // puts in its own errors.
            ++i;
            if (!n.IsScalar())
                throw ConfigError("entry " + std::to_string(i) + " is not a text");
            builder.add(stripBlanks(n.Scalar()));
        }
        return builder.finish();
    }
    // The YAML branch hands its limits to the loader; plain text has no loader, so its size is
    // checked here before any line is cut.
    if (text.size() > yamlLimits.maxBytes)
        throw ConfigError("the rules are larger than " + std::to_string(yamlLimits.maxBytes) +
                          " bytes");
    PayloadBuilder builder(behavior, limits, "line");
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        // A last line without "\n" runs to the end of the text, and start then passes the size and
        // ends the loop: for "a\nb", start goes 0, 2, 4.
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = stripBlanks(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == '#')
            builder.skipLine();
        else
            builder.add(line);
    }
    return builder.finish();
}

}  // namespace clash
