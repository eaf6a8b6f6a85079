// The compiled rules of a profile or of a rule provider. Domain and IP rules are indexed (hash
// tables per kind and per prefix length), so a lookup costs a few hash probes however many rules
// there are; the remaining kinds (keywords, GEOIP, ports, source ranges, processes, rule sets,
// MATCH) are walked in order, only up to the best indexed hit. First match in profile order wins,
// as written.
#pragma once

#include "common/metadata.h"
#include "rules/domain_table.h"

#include <boost/asio/ip/address.hpp>

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace clash {

class GeoIp;

enum class RuleType : std::uint8_t {
    Domain,
    DomainSuffix,
    DomainKeyword,
    IpCidr,
    IpCidr6,
    GeoIp,
    SrcIpCidr,
    SrcPort,
    DstPort,
    ProcessName,
    ProcessPath,
    RuleSet,         // RULE-SET: whether a rule provider's current set matches
    DomainWildcard,  // a rule provider's "*.example.com" or ".example.com"
    Match
};

// The name connections report: "DomainSuffix", "IPCIDR", "Match", ...
std::string_view ruleTypeName(RuleType type);
// Parses the profile's spelling ("DOMAIN-SUFFIX"); false for an unknown type.
bool ruleTypeFromText(std::string_view text, RuleType& out);

class RuleSet;

// Rules that change while the rule set that refers to them stays: a rule provider's set, which
// a refresh replaces.
class RuleSource {
public:
    virtual ~RuleSource() = default;
    // The rules in force now; nullptr while nothing has been loaded.
    virtual std::shared_ptr<const RuleSet> current() const = 0;
};

struct RuleMatch {
    std::uint32_t target = 0;
    RuleType type = RuleType::Match;
    std::string_view payload;  // valid while the rule set lives
};

class RuleSet {
public:
    enum class Outcome { Matched, NoMatch, NeedsResolve, NeedsProcess };

    // Throws ConfigError for a payload that does not fit the type. RULE-SET rules come through
    // addRuleSet.
    void add(RuleType type, std::string_view payload, std::uint32_t target, bool noResolve);
    // A RULE-SET rule: matches when `source`'s current set does. `name` is reported as the
    // payload; with `noResolve` the set's address rules never wait for a name to resolve.
    void addRuleSet(std::string_view name, std::shared_ptr<const RuleSource> source,
                    std::uint32_t target, bool noResolve);
    // Builds the indexes; call once after the last add().
    void finish();

    // NeedsResolve: a rule that needs the destination's address comes before any hit; resolve
    // the name, set md.resolvedIp and ask again.
    // With canResolve false (the name did not resolve), rules that need an address just miss.
    // NeedsProcess: a process rule comes before any hit and md.process is not looked up yet;
    // set it (to an empty record when no owner is found) and ask again.
    Outcome match(const Metadata& md, const GeoIp* geo, RuleMatch& out,
                  bool canResolve = true) const;

    std::size_t size() const { return rules_.size(); }
    bool usesGeoIp() const { return usesGeoIp_; }
    std::size_t memoryBytes() const;

private:
    struct Rule {
        std::uint32_t payloadOffset;
        std::uint16_t payloadLength;
        RuleType type;
        std::uint8_t flags;
        std::uint32_t target;
    };
    struct Cidr {
        std::array<std::uint8_t, 16> net{};  // IPv4 in the first four bytes
        std::uint8_t bits = 0;
        bool v6 = false;
    };
    struct Linear {
        std::uint32_t rule;
        std::uint16_t portLo = 0, portHi = 0;
        Cidr cidr;
        std::uint32_t source = 0;  // RULE-SET: index into sources_
    };
    struct CidrKey {
        std::uint64_t hi, lo;
        std::uint8_t bits;
        bool v6;
        bool operator==(const CidrKey&) const = default;
    };
    struct CidrKeyHash {
        std::size_t operator()(const CidrKey& k) const {
            return static_cast<std::size_t>(k.hi * 0x9e3779b97f4a7c15ull ^
                                            (k.lo + k.bits + (k.v6 ? 256u : 0u)) *
                                                0xc2b2ae3d27d4eb4full);
        }
    };
    static constexpr std::uint8_t kNoResolve = 1;

    std::string_view payloadOf(std::uint32_t rule) const {
        const Rule& r = rules_[rule];
        return {arena_.data() + r.payloadOffset, r.payloadLength};
    }
    static CidrKey keyFor(const std::array<std::uint8_t, 16>& addr, bool v6, std::uint8_t bits);
    // The first DOMAIN or DOMAIN-SUFFIX rule for a lower-case host without trailing dots.
    std::uint32_t lookupDomain(std::string_view host) const;
    std::uint32_t lookupCidr(const boost::asio::ip::address& ip) const;
    void fill(std::uint32_t rule, RuleMatch& out) const;
    void pushRule(RuleType type, std::string_view payload, std::uint32_t target, bool noResolve);

    std::vector<Rule> rules_;
    std::string arena_;
    std::vector<std::uint32_t> domainRules_, suffixRules_;
    DomainTable domains_, suffixes_;
    std::unordered_map<CidrKey, std::uint32_t, CidrKeyHash> cidrs_;
    std::bitset<33> v4Lengths_;
    std::bitset<129> v6Lengths_;
    std::vector<Linear> linear_;
    std::vector<std::shared_ptr<const RuleSource>> sources_;
    std::uint32_t firstResolvingIpRule_ = UINT32_MAX;
    bool usesGeoIp_ = false;
};

}  // namespace clash
