#include "config/profile.h"
#include "config/config_error.h"
#include "config/node_fields.h"

#include <yaml-cpp/yaml.h>
#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <cctype>
#include <unordered_set>

namespace clash {

namespace {

// Returns a view into the caller's text, so nothing is copied. The casts matter because
// std::isspace is undefined for negative char values, which non-ASCII bytes can be.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

GroupKind groupKind(const std::string& type, const std::string& name) {
    const auto kind = oneOf<GroupKind>(type, {{"select", GroupKind::Select},
                                              {"url-test", GroupKind::UrlTest},
                                              {"fallback", GroupKind::Fallback},
                                              {"load-balance", GroupKind::LoadBalance},
                                              {"relay", GroupKind::Relay}});
    if (!kind)
        throw ConfigError("proxy group '" + name + "': unknown type '" + type + "'");
    return *kind;
}

// The comma-separated parts of a rule line, trimmed; no allocation for a usual rule.
using RuleParts = boost::container::small_vector<std::string_view, 6>;

RuleParts splitRule(std::string_view line) {
    RuleParts parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = line.find(',', start);
        parts.push_back(
            trim(line.substr(start, comma == std::string_view::npos ? line.npos : comma - start)));
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    return parts;
}

// Reads the options after the payload (and target), from parts[from] on; the first one that is
// not an option, or empty when all are.
std::string_view readRuleOptions(const RuleParts& parts, std::size_t from, RuleSpec& r) {
    for (std::size_t i = from; i < parts.size(); ++i) {
        if (parts[i] == "no-resolve")
            r.noResolve = true;
        else if (!parts[i].empty())
            return parts[i];
    }
    return {};
}

}  // namespace

RuleSpec parseRuleLine(std::string_view line, std::size_t index) {
    const RuleParts parts = splitRule(line);
    // Only a refusal needs the text: a profile has a hundred thousand rules that are fine.
    const auto where = [&] {
        return "rule " + std::to_string(index + 1) + " (" + std::string(line.substr(0, 80)) + ")";
    };
    RuleSpec r;
    r.index = index;
    if (parts.empty() || parts[0].empty())
        throw ConfigError(where() + ": empty rule");
    r.type = upper(parts[0]);
    if (r.type == "MATCH" || r.type == "FINAL") {
        if (parts.size() < 2 || parts[1].empty())
            throw ConfigError(where() + ": missing target");
        r.type = "MATCH";
        r.target = std::string(parts[1]);
        return r;
    }
    if (parts.size() < 3 || parts[1].empty() || parts[2].empty())
        throw ConfigError(where() + ": expected TYPE,PAYLOAD,TARGET");
    r.payload = std::string(parts[1]);
    r.target = std::string(parts[2]);
    if (const auto bad = readRuleOptions(parts, 3, r); !bad.empty())
        throw ConfigError(where() + ": unknown option '" + std::string(bad) + "'");
    return r;
}

RuleSpec parseRuleCondition(std::string_view line, std::size_t index) {
    const RuleParts parts = splitRule(line);
    RuleSpec r;
    r.index = index;
    if (parts.size() < 2 || parts[0].empty() || parts[1].empty())
        throw ConfigError("expected TYPE,PAYLOAD");
    r.type = upper(parts[0]);
    r.payload = std::string(parts[1]);
    if (const auto bad = readRuleOptions(parts, 2, r); !bad.empty())
        throw ConfigError("unknown option '" + std::string(bad) + "'");
    return r;
}

void appendRule(std::vector<RuleSpec>& rules, std::string_view line, const ProfileLimits& limits) {
    // Checked before parsing, so the list never grows past maxRules. The current size then serves
    // as the new rule's index, which keeps index equal to its position in the list.
    if (rules.size() >= limits.maxRules)
        throw ConfigError("too many rules");
    rules.push_back(parseRuleLine(line, rules.size()));
}

ConfigError ruleIsNotText(std::size_t index) {
    return ConfigError("rule " + std::to_string(index + 1) + " is not a text");
}

std::vector<ProxySpec> parseProxyList(const YAML::Node& list, std::size_t maxProxies,
                                      std::unordered_set<std::string>& taken) {
    if (!list.IsSequence())
        throw ConfigError("proxies must be a list");
    if (list.size() > maxProxies)
        throw ConfigError("too many proxies");
    std::vector<ProxySpec> out;
    out.reserve(list.size());
    std::size_t i = 0;
    for (const YAML::Node& n : list) {
        ++i;
        if (!n.IsMap())
            throw ConfigError("proxy " + std::to_string(i) + " is not a mapping");
        ProxySpec s;
        s.name = textField(n["name"], "proxy " + std::to_string(i) + ": name");
        if (s.name.empty())
            throw ConfigError("proxy " + std::to_string(i) + ": empty name");
        s.type = textField(n["type"], "proxy '" + s.name + "': type");
        if (!taken.insert(s.name).second)
            throw ConfigError("duplicate proxy name '" + s.name + "'");
        s.node = n;
        out.push_back(std::move(s));
    }
    return out;
}

namespace {

GroupSpec parseGroup(const YAML::Node& n, std::size_t position, const ProfileLimits& limits,
                     const std::unordered_set<std::string>& providers) {
    GroupSpec g;
    g.name = textField(n["name"], "proxy group " + std::to_string(position) + ": name");
    if (g.name.empty())
        throw ConfigError("proxy group " + std::to_string(position) + ": empty name");
    const std::string what = "proxy group '" + g.name + "'";
    g.kind = groupKind(textField(n["type"], what + ": type"), g.name);
    if (const YAML::Node use = n["use"]; use && !use.IsNull()) {
        if (!use.IsSequence())
            throw ConfigError(what + ": use must be a list of proxy providers");
        for (const YAML::Node& u : use) {
            g.use.push_back(textField(u, what + ": provider"));
            if (!providers.count(g.use.back()))
                throw ConfigError(what + ": unknown proxy provider '" + g.use.back() + "'");
        }
    }
    const YAML::Node members = n["proxies"];
    if (members && !members.IsNull()) {
        if (!members.IsSequence())
            throw ConfigError(what + ": proxies must be a list");
        if (members.size() > limits.maxMembers)
            throw ConfigError(what + ": too many members");
        for (const YAML::Node& m : members)
            g.members.push_back(textField(m, what + ": member"));
    }
    if (g.members.empty() && g.use.empty())
        throw ConfigError(what + ": needs a non-empty proxies list or providers to use");
    if (g.kind == GroupKind::Select || g.kind == GroupKind::Relay)
        return g;
    if (n["url"])
        g.url = textField(n["url"], what + ": url");
    if (n["interval"])
        g.interval =
            std::chrono::seconds(integerField(n["interval"], what + ": interval", 0, 86400 * 7));
    if (n["tolerance"])
        g.tolerance = integerField(n["tolerance"], what + ": tolerance", 0, 60000);
    if (n["timeout"])
        g.timeout =
            std::chrono::milliseconds(integerField(n["timeout"], what + ": timeout", 1, 60000));
    if (n["lazy"] && !n["lazy"].IsNull())
        g.lazy = booleanField(n["lazy"], what + ": lazy");
    if (g.kind == GroupKind::LoadBalance && n["strategy"] && !n["strategy"].IsNull()) {
        const std::string strategy = textField(n["strategy"], what + ": strategy");
        const auto chosen = oneOf<BalanceStrategy>(
            strategy, {{"consistent-hashing", BalanceStrategy::ConsistentHashing},
                       {"round-robin", BalanceStrategy::RoundRobin}});
        if (!chosen)
            throw ConfigError(what + ": unknown strategy '" + strategy + "'");
        g.strategy = *chosen;
    }
    // A group over providers alone is checked by the providers' own health checks.
    if (g.kind != GroupKind::LoadBalance && g.url.empty() && !g.members.empty())
        throw ConfigError(what + ": needs a url");
    return g;
}

}  // namespace

Profile parseProfile(const YAML::Node& root, const ProfileLimits& limits) {
    if (!root || !root.IsMap())
        throw ConfigError("the profile is not a YAML mapping");
    Profile p;
    std::unordered_set<std::string> names{"DIRECT", "REJECT", "GLOBAL"};

    for (const char* section : {"hosts", "profile", "experimental"})
        if (root[section])
            p.ignoredSections.emplace_back(section);

    p.proxyProviders = parseProxyProviders(root["proxy-providers"], limits);
    p.ruleProviders = parseRuleProviders(root["rule-providers"], limits);
    std::unordered_set<std::string> providerNames;
    for (const ProxyProviderSettings& pp : p.proxyProviders)
        providerNames.insert(pp.source.name);

    if (const YAML::Node proxies = root["proxies"]; proxies && !proxies.IsNull())
        p.proxies = parseProxyList(proxies, limits.maxProxies, names);

    if (const YAML::Node groups = root["proxy-groups"]; groups && !groups.IsNull()) {
        if (!groups.IsSequence())
            throw ConfigError("proxy-groups must be a list");
        if (groups.size() > limits.maxGroups)
            throw ConfigError("too many proxy groups");
        std::size_t i = 0;
        for (const YAML::Node& n : groups) {
            ++i;
            if (!n.IsMap())
                throw ConfigError("proxy group " + std::to_string(i) + " is not a mapping");
            GroupSpec g = parseGroup(n, i, limits, providerNames);
            if (!names.insert(g.name).second)
                throw ConfigError("duplicate proxy name '" + g.name + "'");
            p.groups.push_back(std::move(g));
        }
    }

    if (const YAML::Node rules = root["rules"]; rules && !rules.IsNull()) {
        if (!rules.IsSequence())
            throw ConfigError("rules must be a list");
        if (rules.size() > limits.maxRules)
            throw ConfigError("too many rules");
        p.rules.reserve(rules.size());
        for (const YAML::Node& n : rules) {
            if (!n.IsScalar())
                throw ruleIsNotText(p.rules.size());
            appendRule(p.rules, n.Scalar(), limits);
        }
    }
    return p;
}

}  // namespace clash
