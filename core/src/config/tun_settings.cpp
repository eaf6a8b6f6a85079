/*
 * Reads the tun and dns sections into settings structs that start out with their defaults. The two
 * section parsers fetch keys through small readers, which leave the default alone or drop an entry
 * and append a line to the caller's warnings when a value does not fit. Text entries then go to
 * parsers for prefixes, hijack targets and upstreams, which return nullopt for bad input and leave
 * the wording of the warning to their caller. Host and port splitting is shared by hijacks and
 * upstreams.
 */
#include "config/tun_settings.h"

#include "os/tun_device.h"

#include <yaml-cpp/yaml.h>

#include <charconv>

namespace clash {

namespace {

// out is assigned only once as<T> has converted the value, so a missing, null or unconvertible one
// leaves what the caller put there; callers therefore store the default first. The lookup is
// outside the try, so map has to be a mapping or an exception can reach the caller.
template <class T>
void read(const YAML::Node& map, const char* key, T& out, const char* section,
          std::vector<std::string>& warnings) {
    const YAML::Node n = map[key];
    if (!n || n.IsNull())
        return;
    try {
        out = n.as<T>();
    } catch (const YAML::Exception&) {
        warnings.push_back(std::string(section) + ": ignoring " + key + ": not a valid value");
    }
}

// An absent key, a null and a value that is not a list all give an empty result; only the last
// adds a warning. A single scalar is not taken as a list of one.
std::vector<std::string> readList(const YAML::Node& map, const char* key, const char* section,
                                  std::vector<std::string>& warnings) {
    std::vector<std::string> out;
    const YAML::Node n = map[key];
    if (!n || n.IsNull())
        return out;
    if (!n.IsSequence()) {
        warnings.push_back(std::string(section) + ": ignoring " + key + ": not a list");
        return out;
    }
    // Bad items are dropped one by one, so the rest of the list still counts and keeps its order.
    for (const YAML::Node& item : n) {
        if (item.IsScalar())
            out.push_back(item.Scalar());
        else
            warnings.push_back(std::string(section) + ": ignoring an entry of " + key);
    }
    return out;
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits: "53x" stops early, and "" or "+53" does not parse at all.
    // 99999 fits in unsigned, so the upper bound has to be tested before the cast, which would
    // otherwise wrap it to 34463.
    if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// "host:port", "host", "[v6]:port" or "[v6]"; the port defaults to `defaultPort`.
std::optional<std::pair<std::string, std::uint16_t>> hostPort(std::string_view text,
                                                              std::uint16_t defaultPort) {
    if (text.empty())
        return std::nullopt;
    // Brackets keep the colons of an IPv6 address apart from the one before the port: "[::1]:53"
    // gives host "::1", without brackets, and port 53.
    if (text.front() == '[') {
        const auto close = text.find(']');
        // close == 1 is "[]", an empty host.
        if (close == std::string_view::npos || close == 1)
            return std::nullopt;
        const std::string host(text.substr(1, close - 1));
        const std::string_view rest = text.substr(close + 1);
        if (rest.empty())
            return std::pair{host, defaultPort};
        if (rest.front() != ':')
            return std::nullopt;
        const auto port = parsePort(rest.substr(1));
        return port ? std::optional(std::pair{host, *port}) : std::nullopt;
    }
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return std::pair{std::string(text), defaultPort};
    // The first and last colon differ, as in "::1", so the last group is not mistaken for a port.
    if (text.find(':') != colon)  // a bare IPv6 address: no port
        return std::pair{std::string(text), defaultPort};
    const auto port = parsePort(text.substr(colon + 1));
    // Refuses "host:" and "host:0" because of the port and ":53" because the host is empty.
    if (!port || colon == 0)
        return std::nullopt;
    return std::pair{std::string(text.substr(0, colon)), *port};
}

// Addresses are tried first because the colons of IPv6 would fail the character test below. That
// test looks at characters only, so "dns.example" passes and "my_host" does not.
bool isHostText(const std::string& host) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    if (!ec)
        return true;
    for (char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!ok)
            return false;
    }
    return !host.empty();
}

std::optional<DnsHijack> parseHijack(std::string text) {
    DnsHijack h;
    if (text.rfind("tcp://", 0) == 0) {
        h.udp = false;
        text = text.substr(6);
    } else if (text.rfind("udp://", 0) == 0) {
        h.tcp = false;
        text = text.substr(6);
    } else if (text.rfind("dns://", 0) == 0) {
        text = text.substr(6);
    }
    // One known scheme has been taken off by now, so what is left here is an unknown or a second
    // one.
    if (text.find("://") != std::string::npos)
        return std::nullopt;
    const auto hp = hostPort(text, 53);
    if (!hp)
        return std::nullopt;
    h.port = hp->second;
    // These spellings return before make_address, leaving anyAddress at its default of true. "any"
    // would not parse as an address, and "::" would otherwise match only that literal address.
    if (hp->first == "any" || hp->first == "0.0.0.0" || hp->first == "::")
        return h;
    boost::system::error_code ec;
    h.address = boost::asio::ip::make_address(hp->first, ec);
    // Host names end here: a hijack target has to be an address.
    if (ec)
        return std::nullopt;
    h.anyAddress = false;
    return h;
}

// Entries that do not parse are reported and left out, so the result can be shorter than the list
// in the profile.
std::vector<IpPrefix> readPrefixes(const YAML::Node& map, const char* key, const char* section,
                                   std::vector<std::string>& warnings) {
    std::vector<IpPrefix> out;
    for (const std::string& entry : readList(map, key, section, warnings)) {
        if (auto p = parseIpPrefix(entry))
            out.push_back(*p);
        else
            warnings.push_back(std::string(section) + ": ignoring " + key + " entry " + entry);
    }
    return out;
}

// The "dns" prefix is fixed in both warnings, so this suits keys of that section only.
std::vector<DnsUpstream> readUpstreams(const YAML::Node& map, const char* key,
                                       std::vector<std::string>& warnings) {
    std::vector<DnsUpstream> out;
    for (const std::string& entry : readList(map, key, "dns", warnings)) {
        if (auto u = parseDnsUpstream(entry))
            out.push_back(*u);
        else
            warnings.push_back(std::string("dns: ") + key + " " + entry +
                               " is not supported, skipped");
    }
    return out;
}

}  // namespace

bool IpPrefix::contains(const boost::asio::ip::address& a) const {
    // The families are not mapped onto each other: an IPv4-mapped IPv6 address does not match an
    // IPv4 network.
    if (a.is_v4() != network.is_v4())
        return false;
    if (a.is_v4()) {
        // Length 0 is handled apart because shifting a 32-bit value by 32 is undefined. For /8 the
        // shift is 24 and the mask 0xff000000.
        const std::uint32_t mask = prefixLength == 0 ? 0 : ~std::uint32_t{0} << (32 - prefixLength);
        return (a.to_v4().to_uint() & mask) == network.to_v4().to_uint();
    }
    const auto x = a.to_v6().to_bytes();
    const auto n = network.to_v6().to_bytes();
    // Compares from the most significant bit down: bit 10 is in byte 1 under mask 0x20. With
    // length 0 the loop does not run and any IPv6 address matches.
    for (int bit = 0; bit < prefixLength; ++bit) {
        const int i = bit / 8;
        const auto m = static_cast<std::uint8_t>(0x80 >> (bit % 8));
        if ((x[i] & m) != (n[i] & m))
            return false;
    }
    return true;
}

std::optional<IpPrefix> parseIpPrefix(const std::string& text) {
    const auto slash = text.find('/');
    boost::system::error_code ec;
    // Without a slash the position is npos, and substr then takes the whole text.
    const auto address = boost::asio::ip::make_address(text.substr(0, slash), ec);
    if (ec)
        return std::nullopt;
    const int max = address.is_v4() ? 32 : 128;
    // Stays at the maximum for a bare address, which gives /32 or /128.
    int length = max;
    if (slash != std::string::npos) {
        const std::string_view digits = std::string_view(text).substr(slash + 1);
        const auto [end, pec] =
            std::from_chars(digits.data(), digits.data() + digits.size(), length);
        if (pec != std::errc() || end != digits.data() + digits.size() || length < 0 ||
            length > max)
            return std::nullopt;
    }
    IpPrefix p{address, length};
    // Host bits cleared, so that equal networks compare equal.
    if (address.is_v4()) {
        const std::uint32_t mask = length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
        p.network = boost::asio::ip::address_v4(address.to_v4().to_uint() & mask);
    } else {
        auto bytes = address.to_v6().to_bytes();
        // Clears the bits from length to 127, so /128 clears none.
        for (int bit = length; bit < 128; ++bit)
            bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80 >> (bit % 8)));
        p.network = boost::asio::ip::address_v6(bytes);
    }
    return p;
}

std::optional<DnsUpstream> parseDnsUpstream(const std::string& input) {
    using T = DnsUpstream::Transport;
    struct Scheme {
        const char* prefix;
        T transport;
        std::uint16_t port;
    };
    static constexpr Scheme schemes[] = {{"udp://", T::Udp, 53},
                                         {"tcp://", T::Tcp, 53},
                                         {"tls://", T::Tls, 853},
                                         {"https://", T::Https, 443}};
    std::string text = input;
    DnsUpstream u;
    for (const Scheme& s : schemes) {
        if (text.rfind(s.prefix, 0) == 0) {
            text = text.substr(std::string_view(s.prefix).size());
            u.transport = s.transport;
            u.port = s.port;
            break;
        }
    }
    // Runs after the known scheme is gone, so a remaining "://" means an unsupported or doubled
    // one.
    if (text.find("://") != std::string::npos || text.find('#') != std::string::npos ||
        text.find('?') != std::string::npos)
        return std::nullopt;
    // The path must be cut off before the host is split, or the port would be read as "8443/q".
    // "dns.example:8443/q" gives path "/q" and leaves "dns.example:8443".
    if (u.transport == T::Https) {
        const auto slash = text.find('/');
        u.path = slash == std::string::npos ? "/dns-query" : text.substr(slash);
        text = text.substr(0, slash);
        // Leaves printable ASCII without the space. Where char is signed, bytes from 0x80 up are
        // negative and caught by the first comparison; where it is unsigned, by the second.
        for (char c : u.path)
            if (c <= ' ' || c >= 0x7f)
                return std::nullopt;
    } else if (text.find('/') != std::string::npos) {
        return std::nullopt;
    }
    // u.port goes in as the default and comes back replaced only if the text names a port.
    const auto hp = hostPort(text, u.port);
    if (!hp || !isHostText(hp->first))
        return std::nullopt;
    u.host = hp->first;
    u.port = hp->second;
    return u;
}

TunSettings parseTunSection(const YAML::Node& section, std::vector<std::string>& warnings) {
    TunSettings t;
    // Past this point lookups work on a mapping, which read relies on.
    if (!section || !section.IsMap())
        return t;
    const char* where = "tun";
    // The result has to tell absent from false, so the optional is set only when the key holds
    // something; read itself needs a plain bool to write to.
    if (const YAML::Node n = section["enable"]; n && !n.IsNull()) {
        bool v = false;
        read(section, "enable", v, where, warnings);
        t.enable = v;
    }
    read(section, "stack", t.stack, where, warnings);
    // "system" is the only stack accepted; another name is reported and replaced.
    if (t.stack != "system") {
        warnings.push_back("tun: stack " + t.stack +
                           " is not available, the system stack terminates connections");
        t.stack = "system";
    }
    // Read into a copy, so that a rejected name does not overwrite the default.
    std::string device = t.device;
    read(section, "device", device, where, warnings);
    if (os::isValidDeviceName(device))
        t.device = device;
    else
        warnings.push_back("tun: ignoring device: not a valid interface name");
    read(section, "auto-route", t.autoRoute, where, warnings);
    read(section, "auto-detect-interface", t.autoDetectInterface, where, warnings);
    // The copy starts at the default, which is in range: a value that read cannot convert gets
    // read's warning and not a second one about the range. The table and rule indexes below work
    // the same way.
    int mtu = t.mtu;
    read(section, "mtu", mtu, where, warnings);
    if (mtu >= 576 && mtu <= 65535)
        t.mtu = mtu;
    else
        warnings.push_back("tun: ignoring mtu: must be between 576 and 65535");
    read(section, "strict-route", t.strictRoute, where, warnings);
    // The older spellings name one family each; both lists take either.
    for (const char* key : {"route-address", "inet4-route-address", "inet6-route-address"})
        for (const IpPrefix& p : readPrefixes(section, key, where, warnings))
            t.routeAddress.push_back(p);
    // Results of the three keys are appended in this order, and a network listed under two of them
    // is kept twice.
    for (const char* key :
         {"route-exclude-address", "inet4-route-exclude-address", "inet6-route-exclude-address"})
        for (const IpPrefix& p : readPrefixes(section, key, where, warnings))
            t.routeExcludeAddress.push_back(p);
    int table = t.tableIndex;
    read(section, "iproute2-table-index", table, where, warnings);
    // 253 to 255 are the system's default, main and local tables.
    if (table > 0 && table < 0x7fffffff && (table < 253 || table > 255))
        t.tableIndex = table;
    else
        warnings.push_back("tun: ignoring iproute2-table-index: not a table of its own");
    int rule = t.ruleIndex;
    read(section, "iproute2-rule-index", rule, where, warnings);
    if (rule > 0 && rule < 32000)
        t.ruleIndex = rule;
    else
        warnings.push_back("tun: ignoring iproute2-rule-index: must be between 1 and 31999");
    if (section["dns-hijack"]) {
        // A list in the profile replaces the default entry, which catches port 53 at any address,
        // instead of adding to it. An empty list therefore hijacks nothing.
        t.dnsHijack.clear();
        for (const std::string& entry : readList(section, "dns-hijack", where, warnings)) {
            if (auto h = parseHijack(entry))
                t.dnsHijack.push_back(*h);
            else
                warnings.push_back("tun: ignoring dns-hijack entry " + entry);
        }
    }
    return t;
}

DnsSettings parseDnsSection(const YAML::Node& section, std::vector<std::string>& warnings) {
    DnsSettings d;
    if (!section || !section.IsMap())
        return d;
    const char* where = "dns";
    read(section, "enable", d.enable, where, warnings);
    read(section, "listen", d.listen, where, warnings);
    // Starting from "normal" makes an absent key pass without a warning. The comparison is
    // case-sensitive, so "Fake-IP" is reported and the mode stays Normal.
    std::string mode = "normal";
    read(section, "enhanced-mode", mode, where, warnings);
    if (mode == "fake-ip")
        d.mode = DnsMode::FakeIp;
    else if (mode == "redir-host")
        d.mode = DnsMode::RedirHost;
    else if (mode != "normal")
        warnings.push_back("dns: ignoring enhanced-mode " + mode);
    std::string range;
    read(section, "fake-ip-range", range, where, warnings);
    if (!range.empty()) {
        boost::system::error_code ec;
        const auto net = boost::asio::ip::make_network_v4(range, ec);
        // /28, with 16 addresses, is the smallest range accepted. Text without a prefix length
        // sets ec, so a bare address is refused too.
        if (ec || net.prefix_length() > 28)
            warnings.push_back("dns: ignoring fake-ip-range " + range);
        else
            d.fakeIpRange = net;
    }
    d.fakeIpFilter = readList(section, "fake-ip-filter", where, warnings);
    if (const YAML::Node n = section["ipv6"]; n && !n.IsNull()) {
        bool v = false;
        read(section, "ipv6", v, where, warnings);
        d.ipv6 = v;
    }
    d.nameserver = readUpstreams(section, "nameserver", warnings);
    d.fallback = readUpstreams(section, "fallback", warnings);
    for (const DnsUpstream& u : readUpstreams(section, "default-nameserver", warnings)) {
        // These resolve the others' names, so they cannot be names themselves.
        boost::system::error_code ec;
        // Only the error code is used. The brackets are already gone from host, so
        // "[2001:db8::1]:53" is tested as a plain address.
        boost::asio::ip::make_address(u.host, ec);
        if (ec)
            warnings.push_back("dns: default-nameserver " + u.host + " is not an address, skipped");
        else
            d.defaultNameserver.push_back(u);
    }
    if (const YAML::Node f = section["fallback-filter"]; f && f.IsMap()) {
        // Names the nested section in warnings, so they are not confused with keys directly under
        // dns.
        const char* at = "dns.fallback-filter";
        read(f, "geoip", d.fallbackFilter.geoip, at, warnings);
        read(f, "geoip-code", d.fallbackFilter.geoipCode, at, warnings);
        d.fallbackFilter.ipcidr = readPrefixes(f, "ipcidr", at, warnings);
        d.fallbackFilter.domain = readList(f, "domain", at, warnings);
    }
    return d;
}

}  // namespace clash
