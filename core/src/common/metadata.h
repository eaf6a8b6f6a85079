// What the core knows about one proxied connection: where it came from and where it goes.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <memory>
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

// The program on this machine that owns a connection's client socket. Both texts are empty when
// no owner was found (a client on another machine, a program that has exited, a socket of
// another user's program the core may not inspect).
struct ProcessInfo {
    std::string path;  // the executable's full path: "/usr/bin/curl", "C:\\...\\chrome.exe"
    std::string name;  // its file name: "curl", "chrome.exe"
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
    // What the client's socket is connected to: the listener's address for the mixed port, the
    // original destination for TUN. With the source it names the client's socket, whose owner
    // PROCESS-NAME rules and the connection listing ask for; port 0 when not known.
    boost::asio::ip::address inboundIp;
    std::uint16_t inboundPort = 0;
    // Looked up only when a process rule or a listing needs it; null until then.
    std::shared_ptr<const ProcessInfo> process;
};

}  // namespace clash
