/*
 * Reads the tun and dns sections into settings structs that begin with their defaults, reporting
 * unusable values as warnings instead of throwing ConfigError. Both section parsers fetch single
 * values through read and lists through readList, then apply their own checks of range or
 * spelling. Hijack entries and DNS servers share hostPort and parsePort, so a port is judged the
 * same way in both. A section that is absent or not a mapping yields plain defaults without a
 * warning.
 */
#include "config/tun_settings.h"

#include "os/tun_device.h"

#include <yaml-cpp/yaml.h>

#include <charconv>

namespace clash {

namespace {

template <class T>
void read(const YAML::Node& map, const char* key, T& out, const char* section,
          std::vector<std::string>& warnings) {
    const YAML::Node n = map[key];
    if (!n || n.IsNull())
        return;
    try {
        // A failed conversion throws before the assignment, so `out` keeps what the caller put
        // there. The callers rely on this by passing in the default.
        out = n.as<T>();
    } catch (const YAML::Exception&) {
        warnings.push_back(std::string(section) + ": ignoring " + key + ": not a valid value");
    }
}

// Bad items are dropped one by one and the others keep their order. An absent key and an empty
// list both come back as an empty vector, so a caller that must tell them apart has to look at the
// key itself.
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
    // The end check refuses trailing text such as "53x", and from_chars itself reports an error
    // for empty text. Zero is refused here, although the general port settings allow it.
    if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// "host:port" split at the last colon (IPv6 literals are not used here).
std::optional<std::pair<std::string, std::uint16_t>> hostPort(std::string_view text,
                                                              std::uint16_t defaultPort) {
    // With default port 53, "a" gives a and 53, and "a:5353" gives a and 5353. Both "a:" and ":53"
    // are refused, the first for its empty port and the second for its empty host.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return text.empty() ? std::nullopt
                            : std::optional(std::pair{std::string(text), defaultPort});
    const auto port = parsePort(text.substr(colon + 1));
    if (!port || colon == 0)
        return std::nullopt;
    return std::pair{std::string(text.substr(0, colon)), *port};
}

std::optional<DnsHijack> parseHijack(std::string text) {
    // The prefix has to go before the split at the last colon, because its own colon would
    // otherwise be taken for the port separator in an entry without a port.
    for (const char* scheme : {"udp://", "dns://"})
        if (text.rfind(scheme, 0) == 0)
            text = text.substr(std::string_view(scheme).size());
    if (text.find("://") != std::string::npos)
        return std::nullopt;  // tcp://: TCP to port 53 is proxied like any other connection
    const auto hp = hostPort(text, 53);
    if (!hp)
        return std::nullopt;
    DnsHijack h;
    h.port = hp->second;
    if (hp->first == "any" || hp->first == "0.0.0.0")
        return h;
    boost::system::error_code ec;
    // Takes IPv4 literals only; a host name fails to parse and the entry is refused. anyAddress is
    // cleared after the parse succeeds, so `address` has meaning only when that flag is false.
    h.address = boost::asio::ip::make_address_v4(hp->first, ec);
    if (ec)
        return std::nullopt;
    h.anyAddress = false;
    return h;
}

}  // namespace

std::optional<DnsUpstream> parseDnsUpstream(const std::string& input) {
    std::string text = input;
    if (text.rfind("udp://", 0) == 0)
        text = text.substr(6);
    if (text.find("://") != std::string::npos || text.find('/') != std::string::npos)
        return std::nullopt;
    const auto hp = hostPort(text, 53);
    if (!hp)
        return std::nullopt;
    // Also stops IPv6 literals that got through the split: "::1" becomes host ":" with port 1, and
    // the colon is refused here. The name is not checked further, so an odd one such as "a..b"
    // passes.
    for (char c : hp->first) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!ok)
            return std::nullopt;
    }
    return DnsUpstream{hp->first, hp->second};
}

TunSettings parseTunSection(const YAML::Node& section, std::vector<std::string>& warnings) {
    TunSettings t;
    if (!section || !section.IsMap())
        return t;
    const char* where = "tun";
    // Assigned only when the key has a value, which keeps "not stated" distinct from an explicit
    // false.
    if (const YAML::Node n = section["enable"]; n && !n.IsNull()) {
        bool v = false;
        read(section, "enable", v, where, warnings);
        t.enable = v;
    }
    read(section, "stack", t.stack, where, warnings);
    // Another stack name does not disable the section; it is reported and replaced, so t.stack is
    // "system" in every returned result.
    if (t.stack != "system") {
        warnings.push_back("tun: stack " + t.stack +
                           " is not available, the system stack terminates connections");
        t.stack = "system";
    }
    // Read into a copy so that a rejected name leaves the default in t. The mtu below is handled
    // the same way, with both of its bounds allowed.
    std::string device = t.device;
    read(section, "device", device, where, warnings);
    if (os::isValidDeviceName(device))
        t.device = device;
    else
        warnings.push_back("tun: ignoring device: not a valid interface name");
    read(section, "auto-route", t.autoRoute, where, warnings);
    read(section, "auto-detect-interface", t.autoDetectInterface, where, warnings);
    int mtu = t.mtu;
    read(section, "mtu", mtu, where, warnings);
    if (mtu >= 576 && mtu <= 65535)
        t.mtu = mtu;
    else
        warnings.push_back("tun: ignoring mtu: must be between 576 and 65535");
    // A list in the profile replaces the default catch-all entry instead of adding to it, so an
    // explicit empty list means that no queries are hijacked.
    if (section["dns-hijack"]) {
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
    // Names are matched exactly, and an unknown one leaves the mode at Normal.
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
    // Empty means the key was not given. A /28, with 16 addresses, is the smallest range accepted,
    // so a /29 is reported and the default range stays.
    if (!range.empty()) {
        boost::system::error_code ec;
        const auto net = boost::asio::ip::make_network_v4(range, ec);
        if (ec || net.prefix_length() > 28)
            warnings.push_back("dns: ignoring fake-ip-range " + range);
        else
            d.fakeIpRange = net;
    }
    // The patterns are taken as written; their syntax is not checked here.
    d.fakeIpFilter = readList(section, "fake-ip-filter", where, warnings);
    // Each key is paired with a pointer to its list in d, so both lists go through the same
    // checks. An unsupported server is skipped on its own, and a list whose entries are all
    // refused ends up empty.
    for (auto [key, out] : {std::pair{"nameserver", &d.nameserver},
                            std::pair{"default-nameserver", &d.defaultNameserver}}) {
        for (const std::string& entry : readList(section, key, where, warnings)) {
            if (auto u = parseDnsUpstream(entry))
                out->push_back(*u);
            else
                warnings.push_back(std::string("dns: ") + key + " " + entry +
                                   " is not supported (plain DNS over UDP only), skipped");
        }
    }
    return d;
}

}  // namespace clash
