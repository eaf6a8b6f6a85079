/*
 * Stores rules in profile order and finds the first one that matches a connection. Each added rule
 * gets the next index and puts its payload into one shared text arena; its index is then filed in
 * the domain lists, in a hash map of address prefixes, or in a list of rules tested one by one.
 * Matching asks the indexes first for the lowest hit and then walks the linear list only up to it,
 * so profile order decides however a rule was found. finish() must run after the last rule is
 * added and before matching, because only it builds the domain tables.
 */
#include "rules/rule_set.h"
#include "config/config_error.h"

#include "os/socket_owner.h"
#include "outbound/outbound.h"
#include "rules/domain_pattern.h"
#include "rules/geoip.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iterator>

namespace clash {

namespace {

// `profile` is the spelling accepted from text, `report` the one ruleTypeName() gives. An empty
// `profile` marks a type that ruleTypeFromText() never returns.
struct TypeName {
    RuleType type;
    std::string_view profile;
    std::string_view report;
};

constexpr TypeName kTypes[] = {
    {RuleType::Domain, "DOMAIN", "Domain"},
    {RuleType::DomainSuffix, "DOMAIN-SUFFIX", "DomainSuffix"},
    {RuleType::DomainKeyword, "DOMAIN-KEYWORD", "DomainKeyword"},
    {RuleType::IpCidr, "IP-CIDR", "IPCIDR"},
    {RuleType::IpCidr6, "IP-CIDR6", "IPCIDR6"},
    {RuleType::GeoIp, "GEOIP", "GeoIP"},
    {RuleType::SrcIpCidr, "SRC-IP-CIDR", "SrcIPCIDR"},
    {RuleType::SrcPort, "SRC-PORT", "SrcPort"},
    {RuleType::DstPort, "DST-PORT", "DstPort"},
    {RuleType::ProcessName, "PROCESS-NAME", "ProcessName"},
    {RuleType::ProcessPath, "PROCESS-PATH", "ProcessPath"},
    {RuleType::RuleSet, "RULE-SET", "RuleSet"},
    {RuleType::DomainWildcard, "", "Domain"},  // only rule providers write these
    {RuleType::Match, "MATCH", "Match"},
};

// Host names are matched in ASCII lower case; other bytes (UTF-8 of a name that was never
// converted to punycode) are compared as they are.
char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Trims dots at both ends as well: ".Example." becomes "example". A text of dots alone becomes
// empty, which the caller has to refuse.
std::string lowerDomain(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = asciiLower(c);
    while (!out.empty() && out.back() == '.')
        out.pop_back();
    while (!out.empty() && out.front() == '.')
        out.erase(out.begin());
    return out;
}

// "443" gives 443 for both ends and "1000-2000" an inclusive range; "2000-1000", "80-" and "70000"
// are refused. On failure `lo` may already have been written.
bool parsePortRange(std::string_view s, std::uint16_t& lo, std::uint16_t& hi) {
    auto num = [](std::string_view t, std::uint16_t& v) {
        unsigned x = 0;
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), x);
        // The number must use up the whole text, so "80x" fails, and it is read as unsigned so
        // that 65536 is refused rather than wrapped to 0.
        if (ec != std::errc() || p != t.data() + t.size() || x > 65535 || t.empty())
            return false;
        v = static_cast<std::uint16_t>(x);
        return true;
    };
    const auto dash = s.find('-');
    if (dash == std::string_view::npos) {
        if (!num(s, lo))
            return false;
        hi = lo;
        return true;
    }
    return num(s.substr(0, dash), lo) && num(s.substr(dash + 1), hi) && lo <= hi;
}

// Compares whole bytes first, then the leftover bits under a mask: for /20, two bytes and then the
// third under 0xf0. Zero bits match every address. The family is not compared here, so the caller
// must do it.
bool inCidr(const std::array<std::uint8_t, 16>& net, std::uint8_t bits,
            const std::array<std::uint8_t, 16>& a) {
    std::size_t full = bits / 8;
    for (std::size_t i = 0; i < full; ++i)
        if (net[i] != a[i])
            return false;
    // When the length is a multiple of 8 no further byte is read; for /128, net[full] would lie
    // past the array.
    if (bits % 8) {
        const auto mask = static_cast<std::uint8_t>(0xff << (8 - bits % 8));
        if ((net[full] & mask) != (a[full] & mask))
            return false;
    }
    return true;
}

// IPv4-mapped IPv6 addresses count as IPv4.
boost::asio::ip::address normalise(const boost::asio::ip::address& ip) {
    if (ip.is_v6() && ip.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
    return ip;
}

std::array<std::uint8_t, 16> bytesOf(const boost::asio::ip::address& ip) {
    std::array<std::uint8_t, 16> out{};
    if (ip.is_v4()) {
        const auto b = ip.to_v4().to_bytes();
        std::copy(b.begin(), b.end(), out.begin());
    } else {
        out = ip.to_v6().to_bytes();
    }
    return out;
}

// Private, loopback and link-local addresses: what GEOIP,LAN means. `ip` is normalised.
bool isLan(const boost::asio::ip::address& ip) {
    if (ip.is_loopback())
        return true;
    if (ip.is_v4()) {
        const auto b = ip.to_v4().to_bytes();
        return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
               (b[0] == 169 && b[1] == 254);
    }
    const auto v6 = ip.to_v6();
    // The mask drops the lowest bit, so both fc and fd match: the unique local range fc00::/7.
    return v6.is_link_local() || (v6.to_bytes()[0] & 0xfe) == 0xfc;
}

}  // namespace

std::string_view ruleTypeName(RuleType type) {
    for (const auto& t : kTypes)
        if (t.type == type)
            return t.report;
    return "Match";
}

// The comparison is exact, so "domain" in lower case is not recognised. `out` is written only on
// success.
bool ruleTypeFromText(std::string_view text, RuleType& out) {
    for (const auto& t : kTypes)
        if (!t.profile.empty() && t.profile == text) {
            out = t.type;
            return true;
        }
    return false;
}

RuleSet::CidrKey RuleSet::keyFor(const std::array<std::uint8_t, 16>& addr, bool v6,
                                 std::uint8_t bits) {
    std::array<std::uint8_t, 16> m{};
    const std::size_t full = bits / 8;
    std::copy_n(addr.begin(), full, m.begin());
    if (bits % 8)
        m[full] = static_cast<std::uint8_t>(addr[full] & (0xff << (8 - bits % 8)));
    CidrKey k{0, 0, bits, v6};
    for (std::size_t i = 0; i < 8; ++i) {
        k.hi = (k.hi << 8) | m[i];
        k.lo = (k.lo << 8) | m[i + 8];
    }
    return k;
}

void RuleSet::add(RuleType type, std::string_view payloadText, std::uint32_t target,
                  bool noResolve) {
    // The rule's place in profile order; a lower index wins in every lookup.
    const auto index = static_cast<std::uint32_t>(rules_.size());
    if (type == RuleType::Domain || type == RuleType::DomainSuffix) {
        // The common case by far: straight into the arena, lower-cased, without temporaries.
        std::string_view d = payloadText;
        while (!d.empty() && d.front() == '.')
            d.remove_prefix(1);
        while (!d.empty() && d.back() == '.')
            d.remove_suffix(1);
        // The limit of 253 is also what lookupDomain() uses to bound its walk, and it fits the
        // 8-bit length in a table slot.
        if (d.empty() || d.size() > 253)
            throw ConfigError("invalid domain '" + std::string(payloadText) + "'");
        // The name tables address rules and keys with 20 and 28 bits: far beyond any profile's
        // limits (a million rules), but checked here so that the message is clear.
        if (index > DomainTable::kMaxRule)
            throw ConfigError("too many rules for a DOMAIN or DOMAIN-SUFFIX rule at position " +
                              std::to_string(index + 1));
        if (arena_.size() + d.size() > DomainTable::kMaxArena)
            throw ConfigError("rules too large");
        // Rules keep offsets, not pointers, because the arena may move as it grows.
        const auto offset = static_cast<std::uint32_t>(arena_.size());
        arena_.resize(offset + d.size());
        std::transform(d.begin(), d.end(), arena_.begin() + offset, asciiLower);
        rules_.push_back({offset, static_cast<std::uint16_t>(d.size()), type,
                          static_cast<std::uint8_t>(noResolve ? kNoResolve : 0), target});
        (type == RuleType::Domain ? domainRules_ : suffixRules_).push_back(index);
        return;
    }
    std::string payload(payloadText);
    Linear lin{index, 0, 0, {}};
    bool indexed = false;
    switch (type) {
        case RuleType::Domain:
        case RuleType::DomainSuffix:
            break;
        case RuleType::DomainKeyword:
            payload = lowerDomain(payload);
            if (payload.empty())
                throw ConfigError("empty keyword");
            break;
        case RuleType::IpCidr:
        case RuleType::IpCidr6:
        case RuleType::SrcIpCidr: {
            const auto slash = payload.find('/');
            boost::system::error_code ec;
            // The error_code form does not throw on a bad address, so address and length errors
            // meet in the single check below.
            auto ip = boost::asio::ip::make_address(payload.substr(0, slash), ec);
            unsigned bits = 0;
            if (!ec) {
                ip = normalise(ip);
                // Without a slash the range is the one address: 32 or 128 bits, by the family
                // after normalising.
                bits = ip.is_v4() ? 32 : 128;
                if (slash != std::string::npos) {
                    const std::string_view b = std::string_view(payload).substr(slash + 1);
                    auto [p, e] = std::from_chars(b.data(), b.data() + b.size(), bits);
                    if (e != std::errc() || p != b.data() + b.size() || b.empty() ||
                        bits > (ip.is_v4() ? 32u : 128u))
                        ec = boost::asio::error::invalid_argument;
                }
            }
            if (ec)
                throw ConfigError("invalid address range '" + std::string(payloadText) + "'");
            lin.cidr.net = bytesOf(ip);
            lin.cidr.bits = static_cast<std::uint8_t>(bits);
            lin.cidr.v6 = ip.is_v6();
            // Destination ranges go into the hash map. Source ranges stay in the linear list,
            // since the map is only searched with the destination's address.
            if (type != RuleType::SrcIpCidr) {
                // try_emplace keeps an existing entry, so of two rules with the same range the
                // earlier stays.
                cidrs_.try_emplace(keyFor(lin.cidr.net, lin.cidr.v6, lin.cidr.bits), index);
                // Records which prefix lengths occur, so that lookupCidr() probes only for those.
                if (lin.cidr.v6)
                    v6Lengths_.set(bits);
                else
                    v4Lengths_.set(bits);
                indexed = true;
                // The lowest index of an IP rule that may ask for a DNS lookup; match() compares
                // hits against it. GEOIP rules are not included and ask for themselves during the
                // walk.
                if (!noResolve)
                    firstResolvingIpRule_ = std::min(firstResolvingIpRule_, index);
            }
            break;
        }
        case RuleType::GeoIp:
            // Upper case matches the codes GeoIp::country() returns and the "LAN" compared in
            // match(). The cast is needed because toupper() is undefined for negative char values.
            for (char& c : payload)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (payload.empty())
                throw ConfigError("empty country code");
            usesGeoIp_ = true;
            break;
        case RuleType::SrcPort:
        case RuleType::DstPort:
            if (!parsePortRange(payload, lin.portLo, lin.portHi))
                throw ConfigError("invalid port '" + std::string(payloadText) + "'");
            break;
        case RuleType::ProcessName:
        case RuleType::ProcessPath:
            break;  // as written: file names are compared by the system's own rules when matched
        case RuleType::DomainWildcard:
            for (char& c : payload)
                c = asciiLower(c);
            // Only trailing dots go: a leading dot means "one label or more" to
            // matchDomainPattern() and must stay, so lowerDomain() cannot be used here.
            while (!payload.empty() && payload.back() == '.')
                payload.pop_back();
            if (payload.empty() || payload.size() > 253)
                throw ConfigError("invalid domain '" + std::string(payloadText) + "'");
            break;
        case RuleType::RuleSet:
            throw ConfigError("a RULE-SET rule needs its rule provider");
        case RuleType::Match:
            payload.clear();
            break;
    }
    pushRule(type, payload, target, noResolve);
    // Entries are appended with rising rule indexes, and match() relies on that order to stop
    // early.
    if (!indexed)
        linear_.push_back(lin);
}

void RuleSet::addRuleSet(std::string_view name, std::shared_ptr<const RuleSource> source,
                         std::uint32_t target, bool noResolve) {
    if (!source)
        throw ConfigError("unknown rule provider '" + std::string(name) + "'");
    Linear lin{static_cast<std::uint32_t>(rules_.size()), 0, 0, {}};
    // The source's place in sources_, taken before the push below so that it points at the new
    // element.
    lin.source = static_cast<std::uint32_t>(sources_.size());
    pushRule(RuleType::RuleSet, name, target, noResolve);
    sources_.push_back(std::move(source));
    linear_.push_back(lin);
}

void RuleSet::pushRule(RuleType type, std::string_view payload, std::uint32_t target,
                       bool noResolve) {
    // A rule stores its payload's length in 16 bits and its offset in 32; these two checks keep
    // the casts below from cutting either.
    if (payload.size() > 0xffff)
        throw ConfigError("rule payload too long");
    if (arena_.size() + payload.size() > 0xffffffffu)
        throw ConfigError("rules too large");
    rules_.push_back({static_cast<std::uint32_t>(arena_.size()),
                      static_cast<std::uint16_t>(payload.size()), type,
                      static_cast<std::uint8_t>(noResolve ? kNoResolve : 0), target});
    arena_ += payload;
}

void RuleSet::finish() {
    auto keyOf = [this](std::uint32_t r) { return payloadOf(r); };
    // The tables store offsets into the arena, so the arena may still be moved by shrink_to_fit()
    // below.
    domains_.build(domainRules_, keyOf, arena_);
    suffixes_.build(suffixRules_, keyOf, arena_);
    // Swapping with an empty vector frees the memory, which clear() would keep. The lists are gone
    // after this, so finish() is for one call: a second would build from empty lists and clear the
    // tables.
    std::vector<std::uint32_t>().swap(domainRules_);
    std::vector<std::uint32_t>().swap(suffixRules_);
    rules_.shrink_to_fit();
    arena_.shrink_to_fit();
    linear_.shrink_to_fit();
}

// The share of cidrs_ is an estimate: each entry is taken as key, value and two pointers, plus one
// pointer per bucket. Sets behind rule providers are not counted.
std::size_t RuleSet::memoryBytes() const {
    return rules_.capacity() * sizeof(Rule) + arena_.capacity() + domains_.memoryBytes() +
           suffixes_.memoryBytes() + linear_.capacity() * sizeof(Linear) +
           cidrs_.size() * (sizeof(CidrKey) + sizeof(std::uint32_t) + 2 * sizeof(void*)) +
           cidrs_.bucket_count() * sizeof(void*);
}

std::uint32_t RuleSet::lookupCidr(const boost::asio::ip::address& raw) const {
    if (cidrs_.empty())
        return UINT32_MAX;
    const auto ip = normalise(raw);
    const auto bytes = bytesOf(ip);
    std::uint32_t best = UINT32_MAX;
    if (ip.is_v4()) {
        for (std::uint8_t bits = 0; bits <= 32; ++bits) {
            if (!v4Lengths_.test(bits))
                continue;
            auto it = cidrs_.find(keyFor(bytes, false, bits));
            if (it != cidrs_.end())
                best = std::min(best, it->second);
        }
    } else {
        for (unsigned bits = 0; bits <= 128; ++bits) {
            if (!v6Lengths_.test(bits))
                continue;
            auto it = cidrs_.find(keyFor(bytes, true, static_cast<std::uint8_t>(bits)));
            if (it != cidrs_.end())
                best = std::min(best, it->second);
        }
    }
    return best;
}

void RuleSet::fill(std::uint32_t rule, RuleMatch& out) const {
    out.target = rules_[rule].target;
    out.type = rules_[rule].type;
    out.payload = payloadOf(rule);
}

std::uint32_t RuleSet::lookupDomain(std::string_view host) const {
    // Keys are at most 253 characters, so only suffixes that short can match. Hashes come out
    // of one walk from the host's end; each candidate slot is prefetched before any is read, so
    // the cache misses of the probes overlap.
    constexpr std::size_t kMaxKey = 253;
    struct Candidate {
        std::uint64_t hash;
        std::size_t start;
    };
    // Every dot can start a candidate (empty labels too: "a...b"), plus the whole host.
    Candidate suffixes[kMaxKey + 2];
    std::size_t count = 0;
    std::size_t labels = 1;
    std::uint64_t h = DomainTable::kSeed;
    // One character more than the longest key: the dot in front of a suffix of that length.
    const std::size_t stop = host.size() > kMaxKey ? host.size() - kMaxKey - 1 : 0;
    for (std::size_t i = host.size(); i > stop; --i) {
        const char c = host[i - 1];
        if (c == '.') {
            // The first test drops the empty suffix behind a trailing dot, and the last saves a
            // probe when no key has that many labels.
            if (i < host.size() && count < std::size(suffixes) &&
                suffixes_.hasKeysWithLabels(labels)) {
                // The hash is finished before the dot is stepped in, so it covers just the text
                // after the dot; `h` itself goes on unfinished.
                suffixes[count] = {DomainTable::finish(h), i};
                suffixes_.prefetch(suffixes[count++].hash);
            }
            ++labels;
        }
        h = DomainTable::step(h, static_cast<unsigned char>(c));
    }
    std::uint64_t whole = 0;
    const bool wholeFits = stop == 0 && !host.empty();
    if (wholeFits) {
        whole = DomainTable::finish(h);
        // A suffix rule also matches its own name, so the whole host is a candidate here as well
        // as in the exact table.
        if (count < std::size(suffixes) && suffixes_.hasKeysWithLabels(labels)) {
            suffixes[count] = {whole, 0};
            suffixes_.prefetch(suffixes[count++].hash);
        }
        domains_.prefetch(whole);
    }

    const char* arena = arena_.data();
    std::uint32_t best = UINT32_MAX;
    if (wholeFits && !domains_.empty())
        best = domains_.find(host, whole, arena);
    // All candidates are tried, because the shortest or the longest suffix may belong to the
    // earliest rule.
    for (std::size_t k = 0; k < count; ++k)
        best =
            std::min(best, suffixes_.find(host.substr(suffixes[k].start), suffixes[k].hash, arena));
    return best;
}

// Returns the first matching rule, or says what is missing to decide. Nothing of the walk is kept
// between calls, so after NeedsResolve or NeedsProcess the search starts again from the top once
// the metadata is filled in.
RuleSet::Outcome RuleSet::match(const Metadata& md, const GeoIp* geo, RuleMatch& out,
                                bool canResolve) const {
    std::uint32_t best = UINT32_MAX;
    const bool isDomain = md.destination.isDomain();

    // The host in lower case without trailing dots; on the stack unless it is unusually long.
    char small[256];
    std::string large;
    std::string_view host;
    if (isDomain) {
        std::string_view raw = md.destination.host;
        while (!raw.empty() && raw.back() == '.')
            raw.remove_suffix(1);
        char* buf = small;
        if (raw.size() > sizeof(small)) {
            large.resize(raw.size());
            buf = large.data();
        }
        std::transform(raw.begin(), raw.end(), buf, asciiLower);
        host = std::string_view(buf, raw.size());
        if (!domains_.empty() || !suffixes_.empty())
            best = lookupDomain(host);
    }

    boost::asio::ip::address ip;
    bool haveIp = false;
    if (!isDomain) {
        ip = normalise(md.destination.ip);
        haveIp = true;
    } else if (!md.resolvedIp.is_unspecified()) {
        ip = normalise(md.resolvedIp);
        haveIp = true;
    }
    // no-resolve only keeps a rule from asking for an address: once one is known, ranges with that
    // flag match like the others.
    if (haveIp && !cidrs_.empty())
        best = std::min(best, lookupCidr(ip));

    // A resolving IP rule ahead of every hit so far needs the address.
    auto needsAddress = [&](std::uint32_t upTo) {
        return canResolve && !haveIp && firstResolvingIpRule_ < upTo;
    };

    for (const Linear& l : linear_) {
        // Rule indexes rise along the list, so from here on no entry could beat the indexed hit.
        if (l.rule >= best)
            break;
        // With a resolving range at rule 4, rule 9 cannot be tested yet, since 4 might match
        // first. A domain hit at rule 2 has already ended the loop by then and needs no lookup.
        if (needsAddress(l.rule))
            return Outcome::NeedsResolve;
        const Rule& r = rules_[l.rule];
        bool hit = false;
        switch (r.type) {
            case RuleType::DomainKeyword:
                hit = isDomain && host.find(payloadOf(l.rule)) != std::string_view::npos;
                break;
            case RuleType::GeoIp:
                if (!haveIp) {
                    if (canResolve && isDomain && !(r.flags & kNoResolve))
                        return Outcome::NeedsResolve;
                    break;
                }
                // Without a database only "LAN" can still match, as it is decided from the address
                // alone.
                if (geo) {
                    const auto c = geo->country(ip);
                    hit = c && *c == payloadOf(l.rule);
                }
                if (!hit && payloadOf(l.rule) == "LAN")
                    hit = isLan(ip);
                break;
            case RuleType::SrcIpCidr: {
                const auto src = normalise(md.sourceIp);
                // The families are compared first, because IPv4 and IPv6 addresses can have equal
                // bytes in this layout.
                hit = src.is_v6() == l.cidr.v6 && inCidr(l.cidr.net, l.cidr.bits, bytesOf(src));
                break;
            }
            case RuleType::SrcPort:
                hit = md.sourcePort >= l.portLo && md.sourcePort <= l.portHi;
                break;
            case RuleType::DstPort:
                hit = md.destination.port >= l.portLo && md.destination.port <= l.portHi;
                break;
            case RuleType::ProcessName:
            case RuleType::ProcessPath:
                // The process is asked for only when the walk reaches such a rule, so connections
                // decided earlier never need it.
                if (!md.process)
                    return Outcome::NeedsProcess;
                hit = r.type == RuleType::ProcessName
                          ? os::processNameMatches(payloadOf(l.rule), md.process->name)
                          : os::processPathMatches(payloadOf(l.rule), md.process->path);
                break;
            case RuleType::DomainWildcard:
                hit = isDomain && matchDomainPattern(payloadOf(l.rule), host);
                break;
            case RuleType::RuleSet: {
                // Asked for at each match, so the rule follows whatever set its source holds now;
                // a null set is no hit.
                const auto set = sources_[l.source]->current();
                if (!set)
                    break;
                RuleMatch inner;
                // no-resolve on the outer rule is passed down as canResolve = false, so no rule
                // inside the set can ask for an address either. `inner` is dropped: the result
                // reports the RULE-SET rule and its target.
                const Outcome o = set->match(md, geo, inner, canResolve && !(r.flags & kNoResolve));
                if (o != Outcome::Matched && o != Outcome::NoMatch)
                    return o;  // the set needs more about the connection first
                hit = o == Outcome::Matched;
                break;
            }
            case RuleType::Match:
                hit = true;
                break;
            default:
                break;
        }
        if (hit) {
            best = l.rule;
            break;
        }
    }
    // Covers resolving ranges that lie after the last linear rule tested but ahead of the best
    // hit, or anywhere if there was no hit.
    if (needsAddress(best))
        return Outcome::NeedsResolve;
    if (best == UINT32_MAX)
        return Outcome::NoMatch;
    // `out` is written only here; the other outcomes leave it as it was.
    fill(best, out);
    return Outcome::Matched;
}

}  // namespace clash
