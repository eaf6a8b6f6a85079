// What the core knows about one proxied connection: where it came from and where it goes.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <string>

namespace clash {

enum class Network { Tcp, Udp };                      // wire: "tcp", "udp"
enum class InboundType { Http, Https, Socks5, Tun };  // wire: "HTTP", "HTTPS", "SOCKS5", "Tun"

// A destination as a client names it: a domain name or an IP address, and a port.
struct Destination {
    std::string host;             // domain name; empty when the client gave an address
    boost::asio::ip::address ip;  // meaningful only when host is empty (or after resolution)
    std::uint16_t port = 0;

    bool isDomain() const { return !host.empty(); }
    // "host:port", "1.2.3.4:port" or "[::1]:port".
    std::string toString() const;
};

struct Metadata {
    Network network = Network::Tcp;
    InboundType type = InboundType::Http;
    boost::asio::ip::address sourceIp;
    std::uint16_t sourcePort = 0;
    Destination destination;
    // The address the destination resolved to, when a rule needed it (IP-CIDR, GEOIP);
    // empty (unspecified) otherwise.
    boost::asio::ip::address resolvedIp;
};

}  // namespace clash
