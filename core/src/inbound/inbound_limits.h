// The mixed port's limits on what one client may send and how long it may take.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace clash {

struct InboundLimits {
    std::uint32_t headerLimit = 16 * 1024;              // request line + fields
    std::uint64_t bodyLimit = 64ull * 1024 * 1024;      // one request body
    std::chrono::milliseconds handshakeTimeout{15000};  // SOCKS5 handshake or a whole request head
    std::chrono::milliseconds bodyIdleTimeout{60000};   // between reads of a forwarded message
    std::chrono::milliseconds keepAliveTimeout{60000};  // idle between requests
    std::chrono::milliseconds udpIdleTimeout{60000};    // a UDP session with no datagram either way
    std::size_t udpMaxSessions = 32;                    // destinations per UDP association
};

}  // namespace clash
