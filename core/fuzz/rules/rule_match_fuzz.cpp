// DOMAIN, DOMAIN-SUFFIX and DOMAIN-KEYWORD matching on arbitrary rules and hosts, checked
// against the plain reading: walk the rules in order and take the first that matches.
// Input: lines "<kind digit><payload>" for the rules, an empty line, then one host per line.
#include "config/config_error.h"
#include "outbound/outbound.h"
#include "rules/rule_set.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using namespace clash;

namespace {

// Compares RuleSet with a slow but simple reference on the same rules and hosts. The first loop
// reads rules up to an empty line, giving each accepted one to the set and, in normalised form, to
// the list that reference() walks. After finish(), each host is matched both ways, and a
// difference in outcome or rule number prints the host with all rules and aborts. Both sides must
// number the rules alike for this to work.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Dots go from both ends of a rule's key, but reference() drops only trailing ones from a host.
// The host .a.b is therefore not equal to the key a.b, yet still matches it as a suffix.
std::string trimDots(std::string s) {
    while (!s.empty() && s.back() == '.')
        s.pop_back();
    while (!s.empty() && s.front() == '.')
        s.erase(s.begin());
    return s;
}

struct Added {
    RuleType type;
    std::string key;  // as the reference compares it
};

// Printable form of a name for the report of a mismatch.
std::string shown(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        // The backslash is escaped too, so a printed \x sequence always stands for a raw byte.
        if (c >= 0x20 && c < 0x7f && c != '\\')
            out += static_cast<char>(c);
        else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

std::uint32_t reference(const std::vector<Added>& rules, std::string_view rawHost) {
    std::string host = lower(rawHost);
    while (!host.empty() && host.back() == '.')
        host.pop_back();
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const std::string& key = rules[i].key;
        bool hit = false;
        switch (rules[i].type) {
            case RuleType::Domain:
                hit = host == key;
                break;
            case RuleType::DomainSuffix:
                // The character before the suffix must be a dot. For the key example.com (11
                // characters), x.example.com has a dot at 13 - 11 - 1 = 1 and matches;
                // badexample.com has a d at index 2 and does not.
                hit = host == key || (host.size() > key.size() && host.ends_with(key) &&
                                      host[host.size() - key.size() - 1] == '.');
                break;
            case RuleType::DomainKeyword:
                // find() reports an empty key at position 0, so such a key hits every host except
                // one that is empty once its dots are gone.
                hit = !host.empty() && host.find(key) != std::string::npos;
                break;
            default:
                break;
        }
        if (hit)
            return static_cast<std::uint32_t>(i);
    }
    return UINT32_MAX;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    RuleSet set;
    std::vector<Added> added;
    while (!in.empty()) {
        const auto nl = in.find('\n');
        const std::string_view line = in.substr(0, nl);
        in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
        if (line.empty())
            break;
        static constexpr RuleType kinds[] = {RuleType::Domain, RuleType::DomainSuffix,
                                             RuleType::DomainKeyword};
        // The digits 0, 1 and 2 have codes 48, 49 and 50, which give the indexes 0, 1 and 2. The
        // cast keeps bytes above 127 from giving a negative index.
        const RuleType type = kinds[static_cast<unsigned char>(line[0]) % 3];
        const std::string_view payload = line.substr(1);
        try {
            // The rule's number is its future index in added. A rejected rule is not appended, so
            // the next one reuses its number and m.target stays comparable with the reference's
            // index.
            set.add(type, payload, static_cast<std::uint32_t>(added.size()), true);
        } catch (const ConfigError&) {
            continue;
        }
        added.push_back({type, trimDots(lower(payload))});
    }
    set.finish();
    while (!in.empty()) {
        const auto nl = in.find('\n');
        const std::string host(in.substr(0, nl));
        in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
        if (host.empty())
            continue;
        Metadata md;
        md.destination.host = host;
        md.destination.port = 443;
        RuleMatch m;
        const auto outcome = set.match(md, nullptr, m);
        const std::uint32_t want = reference(added, host);
        // The target is compared only when a rule is expected; without a match it has no meaning.
        if (want == UINT32_MAX ? outcome != RuleSet::Outcome::NoMatch
                               : outcome != RuleSet::Outcome::Matched || m.target != want) {
            // When no rule was expected, the number printed here is 4294967295, the value of
            // UINT32_MAX.
            std::fprintf(stderr, "host \"%s\" (%zu): rule %u expected, ", shown(host).c_str(),
                         host.size(), want);
            if (outcome == RuleSet::Outcome::Matched)
                std::fprintf(stderr, "rule %u matched\n", m.target);
            else
                std::fprintf(stderr, "no rule matched\n");
            for (std::size_t i = 0; i < added.size(); ++i)
                std::fprintf(stderr, "  %zu %s \"%s\"\n", i,
                             std::string(ruleTypeName(added[i].type)).c_str(),
                             shown(added[i].key).c_str());
            std::abort();
        }
    }
    return 0;
}
