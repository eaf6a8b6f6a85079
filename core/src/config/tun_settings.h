// The `tun:` and `dns:` sections of a profile or config.yaml, with the defaults that apply when
// a key (or the whole section) is absent. Values of the wrong shape keep their default and add a
// line to `warnings`.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace YAML {
class Node;
}

namespace clash {

// An IPv4 or IPv6 network, "10.0.0.0/8" or "fd00::/8"; a bare address is a host route.
struct IpPrefix {
    boost::asio::ip::address network;  // host bits cleared
    int prefixLength = 0;
    bool contains(const boost::asio::ip::address& a) const;
    bool operator==(const IpPrefix&) const = default;
};
std::optional<IpPrefix> parseIpPrefix(const std::string& text);

// Where hijacked DNS queries are caught: UDP and/or TCP to `port` at `address`, or at any
// address. "any:53" catches both transports, "udp://" and "tcp://" one each.
struct DnsHijack {
    bool anyAddress = true;
    boost::asio::ip::address address;
    std::uint16_t port = 53;
    bool udp = true;
    bool tcp = true;
    bool matches(const boost::asio::ip::address& a, std::uint16_t p) const {
        return p == port && (anyAddress || a == address);
    }
    bool operator==(const DnsHijack&) const = default;
};

struct TunSettings {
    std::optional<bool> enable;  // absent: the section does not decide
    std::string stack = "system";
    std::string device = "orvane-tun";
    bool autoRoute = true;
    bool autoDetectInterface = true;
    // Everything the core does not send itself goes into the device, the LAN included (then
    // reached through the core and its rules), and families the core does not carry are
    // unreachable instead of leaving beside it. Without it the LAN keeps its own routes and only
    // DNS to the hijacked ports is captured there.
    bool strictRoute = false;
    std::vector<IpPrefix> routeAddress;         // empty: everything
    std::vector<IpPrefix> routeExcludeAddress;  // left to the system's routes
    int tableIndex = 2022;                      // the routing table of the device's routes
    int ruleIndex = 9000;                       // the priority of the first routing rule
    std::vector<DnsHijack> dnsHijack{DnsHijack{}};
    // The device carries only connections the kernel terminates on this machine, so its MTU is
    // the segment size the kernel's TCP uses through it: the largest means the fewest packets
    // for the core to rewrite (measured in bench/core_tun).
    int mtu = 65535;
    bool operator==(const TunSettings&) const = default;
};

enum class DnsMode { Normal, FakeIp, RedirHost };

// An upstream DNS server: plain over UDP (or TCP), DNS over TLS or DNS over HTTPS. `host` is an
// address or (for `nameserver` and `fallback`) a name that the `default-nameserver` servers
// resolve; TLS checks the certificate against it.
struct DnsUpstream {
    enum class Transport { Udp, Tcp, Tls, Https };
    std::string host;
    std::uint16_t port = 53;
    Transport transport = Transport::Udp;
    std::string path;  // HTTPS: the query path, "/dns-query" unless given
    bool operator==(const DnsUpstream&) const = default;
};

// When the answer of the main servers is not to be trusted and the fallback servers' is used:
// its address is not in the GeoIP country (`geoip`), or is in one of `ipcidr`; names that match
// `domain` ask the fallback servers at once.
struct FallbackFilter {
    bool geoip = true;
    std::string geoipCode = "CN";
    std::vector<IpPrefix> ipcidr;
    std::vector<std::string> domain;  // patterns as fake-ip-filter spells them
    bool operator==(const FallbackFilter&) const = default;
};

struct DnsSettings {
    bool enable = false;
    std::string listen;  // "host:port"; empty: no listener (hijacked queries are still answered)
    std::optional<bool> ipv6;  // AAAA answers; absent: as the general `ipv6`
    DnsMode mode = DnsMode::Normal;
    boost::asio::ip::network_v4 fakeIpRange{boost::asio::ip::make_address_v4("198.18.0.1"), 16};
    std::vector<std::string> fakeIpFilter;  // "name", "*.name" (one label), "+.name" (any depth)
    std::vector<DnsUpstream> nameserver;
    std::vector<DnsUpstream> defaultNameserver;  // plain servers by address only
    std::vector<DnsUpstream> fallback;
    FallbackFilter fallbackFilter;
    bool operator==(const DnsSettings&) const = default;
};

TunSettings parseTunSection(const YAML::Node& section, std::vector<std::string>& warnings);
DnsSettings parseDnsSection(const YAML::Node& section, std::vector<std::string>& warnings);

// "1.2.3.4", "1.2.3.4:5353", "udp://1.2.3.4:53", "tcp://1.2.3.4", "tls://dns.example",
// "https://dns.example/dns-query", "[2001:db8::1]:53"; nullopt for other schemes and malformed
// text.
std::optional<DnsUpstream> parseDnsUpstream(const std::string& text);

}  // namespace clash
