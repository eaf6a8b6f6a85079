// IPv4 packets as they cross the TUN device: reading the addresses and ports of TCP and UDP
// packets, rewriting them in place with the checksums kept right, and building the UDP packets
// that carry answers back. No I/O; IPv6 and fragments are reported as not handled.
#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace clash::tun {

enum class Proto : std::uint8_t { Tcp = 6, Udp = 17 };

struct Endpoint4 {
    std::uint32_t addr = 0;  // host byte order
    std::uint16_t port = 0;
    bool operator==(const Endpoint4&) const = default;
    boost::asio::ip::address_v4 address() const { return boost::asio::ip::address_v4(addr); }
};

struct PacketInfo {
    Proto proto = Proto::Tcp;
    Endpoint4 src;
    Endpoint4 dst;
    std::size_t ipHeader = 0;   // bytes
    std::size_t transport = 0;  // offset of the TCP/UDP header
    std::size_t total = 0;      // the IP total length (may be below the buffer's size)
    bool tcpSyn = false;        // SYN without ACK: a new connection
    bool tcpEnds = false;       // FIN or RST
};

// The TCP or UDP packet's addresses, or nullopt for anything else (IPv6, fragments, ICMP,
// truncated or malformed headers).
std::optional<PacketInfo> inspect(std::span<const std::uint8_t> packet);

// Rewrites source and destination of a packet that inspect() accepted, adjusting the IP header
// checksum and the TCP/UDP checksum incrementally.
void rewrite(std::span<std::uint8_t> packet, const PacketInfo& info, const Endpoint4& src,
             const Endpoint4& dst);

// The UDP payload of a packet that inspect() accepted as UDP (bounded by the UDP length).
std::span<const std::uint8_t> udpPayload(std::span<const std::uint8_t> packet,
                                         const PacketInfo& info);

// A complete IPv4/UDP packet from `src` to `dst`, checksums filled in. Empty when the payload
// does not fit into one packet.
std::vector<std::uint8_t> buildUdp(const Endpoint4& src, const Endpoint4& dst,
                                   std::span<const std::uint8_t> payload);

// The ones' complement sum over `data`, folded, not inverted (exposed for the tests).
std::uint16_t onesSum(std::span<const std::uint8_t> data, std::uint32_t start = 0);

}  // namespace clash::tun
