/*
 * Turns the two provider sections of a profile into lists of settings. Both public parsers go
 * through one template, which walks the mapping, fills the fields the two kinds share and then
 * passes the entry to a lambda for the fields of its own kind. No state is kept between calls. The
 * first bad entry throws, so a caller gets the complete list or none of it. The name lookups at
 * the end stand apart from parsing.
 */
#include "config/provider_settings.h"

#include "config/config_error.h"
#include "config/node_fields.h"

#include <openssl/evp.h>
#include <yaml-cpp/yaml.h>

#include <cctype>

namespace clash {

namespace {

// Thirty days, 2,592,000 seconds: the upper bound for a provider's own interval and for that of
// its health check.
constexpr int kMaxIntervalSeconds = 30 * 86400;

// tolower is undefined for negative values other than EOF, and char may be signed, so each byte
// goes through unsigned char first.
std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool isHttpUrl(const std::string& url) {
    const std::string l = lower(url.substr(0, 8));
    return l.rfind("http://", 0) == 0 || l.rfind("https://", 0) == 0;
}

// A file name that is the same for the same provider name on every run and every system, and
// safe whatever the name holds (slashes, dots, letters of any script).
std::string hashedName(const std::string& name) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // EVP_Digest returns 1 on success. After a failure the digest may hold indeterminate bytes,
    // and a name made from them would not be repeatable.
    if (EVP_Digest(name.data(), name.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw ConfigError("cannot name a file for provider '" + name + "'");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // Eight bytes of the SHA-256 digest become 16 hex digits, high half first: 0xA3 gives "a3".
    // Changing the digest, the count or the digits changes the default path of providers that give
    // none, so copies kept under the old names are no longer picked up.
    for (unsigned int i = 0; i < 8 && i < length; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0xF];
    }
    return out;
}

// readRest runs once per entry, after the shared fields are set, and may throw with the message
// prefix it is given. kind goes into messages, folder only into the default path.
template <class Spec, class ReadRest>
std::vector<Spec> parseSection(const YAML::Node& section, const ProfileLimits& limits,
                               const char* kind, const char* folder, ReadRest readRest) {
    std::vector<Spec> out;
    // The first test must come first: yaml-cpp throws when asked for the type of a node that came
    // from a failed lookup.
    if (!section || section.IsNull())
        return out;
    const std::string sectionName = std::string(kind) + "-providers";
    if (!section.IsMap())
        throw ConfigError(sectionName + " must be a mapping from names to providers");
    // Counted before the loop, so an oversized section is refused before an entry is parsed.
    // Exactly maxProviders entries are accepted.
    if (section.size() > limits.maxProviders)
        throw ConfigError("too many " + std::string(kind) + " providers");
    for (const auto& entry : section) {
        const std::string name = textField(entry.first, std::string(kind) + " provider name");
        if (name.empty())
            throw ConfigError(std::string(kind) + " provider with an empty name");
        const std::string what = std::string(kind) + " provider '" + name + "'";
        const YAML::Node& n = entry.second;
        if (!n.IsMap())
            throw ConfigError(what + " is not a mapping");
        Spec spec;
        ProviderSource& s = spec.source;
        s.name = name;
        // n is const, so looking up an absent key gives an undefined node and does not add the key
        // to the document.
        const std::string type = lower(textField(n["type"], what + ": type"));
        const auto vehicle = oneOf<ProviderVehicle>(
            type, {{"http", ProviderVehicle::Http}, {"file", ProviderVehicle::File}});
        if (!vehicle)
            throw ConfigError(what + ": unknown type '" + type + "'");
        s.vehicle = *vehicle;
        if (s.vehicle == ProviderVehicle::Http) {
            s.url = textField(n["url"], what + ": url");
            if (!isHttpUrl(s.url))
                throw ConfigError(what + ": url must be an http or https address");
        }
        // A written path wins for both vehicles. Without one, a file provider has nothing to read
        // and is refused, while an http provider gets a name under providers/, in the folder of
        // its kind.
        if (n["path"] && !n["path"].IsNull())
            s.path = textField(n["path"], what + ": path");
        else if (s.vehicle == ProviderVehicle::File)
            throw ConfigError(what + ": a file provider needs a path");
        else
            s.path = std::string("providers/") + folder + "/" + hashedName(name) + ".yaml";
        // A std::string can hold a NUL, but system calls that take C strings would stop there and
        // open a different name.
        if (s.path.empty() || s.path.find('\0') != std::string::npos)
            throw ConfigError(what + ": path must name a file");
        if (n["interval"] && !n["interval"].IsNull())
            s.interval = std::chrono::seconds(
                integerField(n["interval"], what + ": interval", 0, kMaxIntervalSeconds));
        readRest(n, what, spec);
        // s refers into spec, so neither may be used after this move.
        out.push_back(std::move(spec));
    }
    return out;
}

}  // namespace

std::vector<ProxyProviderSettings> parseProxyProviders(const YAML::Node& section,
                                                       const ProfileLimits& limits) {
    return parseSection<ProxyProviderSettings>(
        section, limits, "proxy", "proxies",
        [](const YAML::Node& n, const std::string& what, ProxyProviderSettings& spec) {
            const YAML::Node hc = n["health-check"];
            // Leaves the defaults in place, which means the health check is off.
            if (!hc || hc.IsNull())
                return;
            const std::string where = what + ": health-check";
            if (!hc.IsMap())
                throw ConfigError(where + " must be a mapping");
            HealthCheckSettings& h = spec.healthCheck;
            if (hc["enable"])
                h.enable = booleanField(hc["enable"], where + ": enable");
            if (hc["url"] && !hc["url"].IsNull())
                h.url = textField(hc["url"], where + ": url");
            if (hc["interval"] && !hc["interval"].IsNull())
                h.interval = std::chrono::seconds(
                    integerField(hc["interval"], where + ": interval", 0, kMaxIntervalSeconds));
            if (hc["lazy"])
                h.lazy = booleanField(hc["lazy"], where + ": lazy");
            // Zero is refused here, unlike for the interval, where it is in range.
            if (hc["timeout"] && !hc["timeout"].IsNull())
                h.timeout = std::chrono::milliseconds(
                    integerField(hc["timeout"], where + ": timeout", 1, 60000));
            // Tested last, once enable and url are both known. An enabled check without a url
            // fails because the default is empty; a disabled one may carry any text.
            if (h.enable && !isHttpUrl(h.url))
                throw ConfigError(where + ": url must be an http or https address");
        });
}

std::vector<RuleProviderSettings> parseRuleProviders(const YAML::Node& section,
                                                     const ProfileLimits& limits) {
    return parseSection<RuleProviderSettings>(
        section, limits, "rule", "rules",
        [](const YAML::Node& n, const std::string& what, RuleProviderSettings& spec) {
            // Unlike format below, behavior has no branch that skips an absent key, so the
            // struct's default is not a fallback here.
            const std::string behavior = lower(textField(n["behavior"], what + ": behavior"));
            const auto chosen =
                oneOf<RuleBehavior>(behavior, {{"domain", RuleBehavior::Domain},
                                               {"ipcidr", RuleBehavior::IpCidr},
                                               {"classical", RuleBehavior::Classical}});
            if (!chosen)
                throw ConfigError(what + ": unknown behavior '" + behavior + "'");
            spec.behavior = *chosen;
            if (n["format"] && !n["format"].IsNull()) {
                const std::string format = lower(textField(n["format"], what + ": format"));
                const auto read = oneOf<RuleFormat>(
                    format, {{"yaml", RuleFormat::Yaml}, {"text", RuleFormat::Text}});
                if (!read)
                    throw ConfigError(what + ": format '" + format + "' is not supported");
                spec.format = *read;
            }
        });
}

std::string_view vehicleName(ProviderVehicle vehicle) {
    return vehicle == ProviderVehicle::Http ? "HTTP" : "File";
}

std::string_view behaviorName(RuleBehavior behavior) {
    // Without a default label, compilers that warn about unhandled enumerators can point here when
    // one is added.
    switch (behavior) {
        case RuleBehavior::Domain:
            return "Domain";
        case RuleBehavior::IpCidr:
            return "IPCIDR";
        case RuleBehavior::Classical:
            return "Classical";
    }
    return "Classical";
}

}  // namespace clash
