// One question to one upstream DNS server, over the server's transport: UDP, TCP, TLS (DNS over
// TLS) or HTTPS (DNS over HTTPS, HTTP/2). Sockets are protected (os::protectSocket), so the
// queries never loop into the TUN device; TLS checks the server's certificate against its name
// (or address) and the system's trusted roots.
#pragma once

#include "config/tun_settings.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <vector>

namespace clash::dns {

// A server with the address to reach it at (its own, or what the bootstrap servers said).
struct ResolvedUpstream {
    DnsUpstream spec;
    boost::asio::ip::address address;
};

// The reply to `query` (its id checked), or empty with `ec` set.
boost::asio::awaitable<std::vector<std::uint8_t>> askUpstream(
    const ResolvedUpstream& server, const std::vector<std::uint8_t>& query,
    std::chrono::milliseconds timeout, boost::system::error_code& ec);

}  // namespace clash::dns
