#include "config/profile.h"
#include "config/config_error.h"

#include <yaml-cpp/yaml.h>
#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <cctype>
#include <unordered_set>

namespace clash {

namespace {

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

std::string scalar(const YAML::Node& n, const std::string& what) {
    if (!n || !n.IsScalar())
        throw ConfigError(what + " must be a text");
    return n.Scalar();
}

int integer(const YAML::Node& n, const std::string& what, int lo, int hi) {
    try {
        const long long v = n.as<long long>();
        if (v < lo || v > hi)
            throw ConfigError(what + " is out of range");
        return static_cast<int>(v);
    } catch (const YAML::Exception&) {
        throw ConfigError(what + " must be a number");
    }
}

GroupKind groupKind(const std::string& type, const std::string& name) {
    if (type == "select")
        return GroupKind::Select;
    if (type == "url-test")
        return GroupKind::UrlTest;
    if (type == "fallback")
        return GroupKind::Fallback;
    if (type == "load-balance")
        return GroupKind::LoadBalance;
    if (type == "relay")
        return GroupKind::Relay;
    throw ConfigError("proxy group '" + name + "': unknown type '" + type + "'");
}

}  // namespace

RuleSpec parseRuleLine(std::string_view line, std::size_t index) {
    boost::container::small_vector<std::string_view, 6> parts;  // no allocation for a usual rule
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = line.find(',', start);
        parts.push_back(
            trim(line.substr(start, comma == std::string_view::npos ? line.npos : comma - start)));
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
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
    for (std::size_t i = 3; i < parts.size(); ++i) {
        if (parts[i] == "no-resolve")
            r.noResolve = true;
        else if (!parts[i].empty())
            throw ConfigError(where() + ": unknown option '" + std::string(parts[i]) + "'");
    }
    return r;
}

void appendRule(std::vector<RuleSpec>& rules, std::string_view line, const ProfileLimits& limits) {
    if (rules.size() >= limits.maxRules)
        throw ConfigError("too many rules");
    rules.push_back(parseRuleLine(line, rules.size()));
}

ConfigError ruleIsNotText(std::size_t index) {
    return ConfigError("rule " + std::to_string(index + 1) + " is not a text");
}

Profile parseProfile(const YAML::Node& root, const ProfileLimits& limits) {
    if (!root || !root.IsMap())
        throw ConfigError("the profile is not a YAML mapping");
    Profile p;
    std::unordered_set<std::string> names{"DIRECT", "REJECT", "GLOBAL"};

    for (const char* section :
         {"hosts", "proxy-providers", "rule-providers", "profile", "experimental"})
        if (root[section])
            p.ignoredSections.emplace_back(section);

    if (const YAML::Node proxies = root["proxies"]; proxies && !proxies.IsNull()) {
        if (!proxies.IsSequence())
            throw ConfigError("proxies must be a list");
        if (proxies.size() > limits.maxProxies)
            throw ConfigError("too many proxies");
        std::size_t i = 0;
        for (const YAML::Node& n : proxies) {
            ++i;
            if (!n.IsMap())
                throw ConfigError("proxy " + std::to_string(i) + " is not a mapping");
            ProxySpec s;
            s.name = scalar(n["name"], "proxy " + std::to_string(i) + ": name");
            if (s.name.empty())
                throw ConfigError("proxy " + std::to_string(i) + ": empty name");
            s.type = scalar(n["type"], "proxy '" + s.name + "': type");
            if (!names.insert(s.name).second)
                throw ConfigError("duplicate proxy name '" + s.name + "'");
            s.node = n;
            p.proxies.push_back(std::move(s));
        }
    }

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
            GroupSpec g;
            g.name = scalar(n["name"], "proxy group " + std::to_string(i) + ": name");
            if (g.name.empty())
                throw ConfigError("proxy group " + std::to_string(i) + ": empty name");
            const std::string what = "proxy group '" + g.name + "'";
            g.kind = groupKind(scalar(n["type"], what + ": type"), g.name);
            if (!names.insert(g.name).second)
                throw ConfigError("duplicate proxy name '" + g.name + "'");
            if (n["use"])
                throw ConfigError(what + ": proxy providers ('use') are not supported");
            const YAML::Node members = n["proxies"];
            if (!members || !members.IsSequence() || members.size() == 0)
                throw ConfigError(what + ": needs a non-empty proxies list");
            if (members.size() > limits.maxMembers)
                throw ConfigError(what + ": too many members");
            for (const YAML::Node& m : members)
                g.members.push_back(scalar(m, what + ": member"));
            if (g.kind != GroupKind::Select && g.kind != GroupKind::Relay) {
                if (n["url"])
                    g.url = scalar(n["url"], what + ": url");
                if (n["interval"])
                    g.interval = std::chrono::seconds(
                        integer(n["interval"], what + ": interval", 0, 86400 * 7));
                if (n["tolerance"])
                    g.tolerance = integer(n["tolerance"], what + ": tolerance", 0, 60000);
                if (n["timeout"])
                    g.timeout = std::chrono::milliseconds(
                        integer(n["timeout"], what + ": timeout", 1, 60000));
                if (g.kind != GroupKind::LoadBalance && g.url.empty())
                    throw ConfigError(what + ": needs a url");
            }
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
