// The `tun:` and `dns:` sections of a profile or config.yaml, with the defaults that apply when
// a key (or the whole section) is absent. Values of the wrong shape keep their default and add a
// line to `warnings`.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/network_v4.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace YAML {
class Node;
}

namespace clash {

// Where hijacked DNS queries are caught: UDP to `port` at `address`, or at any address.
struct DnsHijack {
    bool anyAddress = true;
    boost::asio::ip::address_v4 address;
    std::uint16_t port = 53;
    bool operator==(const DnsHijack&) const = default;
};

struct TunSettings {
    std::optional<bool> enable;  // absent: the section does not decide
    std::string stack = "system";
    std::string device = "orvane-tun";
    bool autoRoute = true;
    bool autoDetectInterface = true;
    std::vector<DnsHijack> dnsHijack{DnsHijack{}};
    // The device carries only connections the kernel terminates on this machine, so its MTU is
    // the segment size the kernel's TCP uses through it: the largest means the fewest packets
    // for the core to rewrite (measured in bench/core_tun).
    int mtu = 65535;
    bool operator==(const TunSettings&) const = default;
};

enum class DnsMode { Normal, FakeIp, RedirHost };

// A plain DNS server over UDP: an address or (for `nameserver`) a name that the
// `default-nameserver` servers resolve.
struct DnsUpstream {
    std::string host;
    std::uint16_t port = 53;
    bool operator==(const DnsUpstream&) const = default;
};

struct DnsSettings {
    bool enable = false;
    std::string listen;  // "host:port"; empty: no listener (hijacked queries are still answered)
    DnsMode mode = DnsMode::Normal;
    boost::asio::ip::network_v4 fakeIpRange{boost::asio::ip::make_address_v4("198.18.0.1"), 16};
    std::vector<std::string> fakeIpFilter;  // "name", "*.name" (one label), "+.name" (any depth)
    std::vector<DnsUpstream> nameserver;
    std::vector<DnsUpstream> defaultNameserver;
    bool operator==(const DnsSettings&) const = default;
};

TunSettings parseTunSection(const YAML::Node& section, std::vector<std::string>& warnings);
DnsSettings parseDnsSection(const YAML::Node& section, std::vector<std::string>& warnings);

// "1.2.3.4", "1.2.3.4:5353", "udp://1.2.3.4:53", "dns.example:53"; nullopt for other schemes
// (tls://, https://, tcp://) and malformed text.
std::optional<DnsUpstream> parseDnsUpstream(const std::string& text);

}  // namespace clash
