// IPv4 and IPv6 packets as they cross the TUN device: reading the addresses and ports of TCP and
// UDP packets, rewriting them in place with the checksums kept right, and building the UDP
// packets that carry answers back. No I/O; fragments and other protocols are reported as not
// handled.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace clash::tun {

enum class Proto : std::uint8_t { Tcp = 6, Udp = 17 };

// An address and port of either family, cheap to compare and hash per packet.
struct Endpoint {
    std::array<std::uint8_t, 16> bytes{};  // network order; IPv4 in the first four
    bool v6 = false;
    std::uint16_t port = 0;

    static Endpoint of(const boost::asio::ip::address& address, std::uint16_t port);
    boost::asio::ip::address address() const;
    std::size_t addressSize() const { return v6 ? 16 : 4; }
    bool operator==(const Endpoint&) const = default;
};

struct EndpointHash {
    std::size_t operator()(const Endpoint& e) const noexcept;
};

struct PacketInfo {
    Proto proto = Proto::Tcp;
    bool v6 = false;
    Endpoint src;
    Endpoint dst;
    std::size_t transport = 0;  // offset of the TCP/UDP header
    std::size_t total = 0;      // the IP packet's length (may be below the buffer's size)
    bool tcpSyn = false;        // SYN without ACK: a new connection
    bool tcpEnds = false;       // FIN or RST
};

// The TCP or UDP packet's addresses, or nullopt for anything else (fragments, ICMP, truncated
// or malformed headers).
std::optional<PacketInfo> inspect(std::span<const std::uint8_t> packet);

// Rewrites source and destination (of the packet's own family) of a packet that inspect()
// accepted, adjusting the IPv4 header checksum and the TCP/UDP checksum incrementally. With
// `partialChecksum` the TCP/UDP field holds only the pseudo-header's sum (the rest is computed
// later), so only the addresses count there.
void rewrite(std::span<std::uint8_t> packet, const PacketInfo& info, const Endpoint& src,
             const Endpoint& dst, bool partialChecksum = false);

// The UDP payload of a packet that inspect() accepted as UDP (bounded by the UDP length).
std::span<const std::uint8_t> udpPayload(std::span<const std::uint8_t> packet,
                                         const PacketInfo& info);

// A complete IPv4 or IPv6 UDP packet from `src` to `dst` (of one family), checksums filled in.
// Empty when the payload does not fit into one packet.
std::vector<std::uint8_t> buildUdp(const Endpoint& src, const Endpoint& dst,
                                   std::span<const std::uint8_t> payload);

// The ones' complement sum over `data`, folded, not inverted (exposed for the tests).
std::uint16_t onesSum(std::span<const std::uint8_t> data, std::uint32_t start = 0);

}  // namespace clash::tun
