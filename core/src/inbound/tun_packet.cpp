/*
 * Parses, edits and builds raw IPv4 packets held in byte buffers, keeping no state between calls.
 * inspect() does the validation and returns offsets and endpoints; rewrite() and udpPayload()
 * index the packet through that PacketInfo without checking again, so it must come from the same
 * bytes, not yet changed. rewrite() patches the transport checksum from the old endpoints in the
 * info instead of summing the payload, while the short IP header is summed afresh. buildUdp()
 * starts from nothing and sums the whole packet.
 */
#include "inbound/tun_packet.h"

#include <cstring>

namespace clash::tun {

namespace {

std::uint16_t get16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint32_t get32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}
void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, static_cast<std::uint16_t>(v >> 16));
    put16(p + 2, static_cast<std::uint16_t>(v));
}

// Adds the carries above bit 15 back in. One pass may leave a new carry, hence the loop: 0x1ffff
// becomes 0x10000, then 1.
std::uint32_t fold(std::uint32_t sum) {
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return sum;
}

// RFC 1624: the checksum after one 16-bit word changed from `from` to `to`.
std::uint16_t adjust(std::uint16_t check, std::uint16_t from, std::uint16_t to) {
    // `~` works on a promoted int, so the casts cut off the set upper bits. Changing port 80 to
    // 8080 under check 0xb1e6: 0x4e19 + 0xffaf + 0x1f90 = 0x16d58, folded to 0x6d59, inverted to
    // 0x92a6.
    std::uint32_t sum = static_cast<std::uint16_t>(~check);
    sum += static_cast<std::uint16_t>(~from);
    sum += to;
    return static_cast<std::uint16_t>(~fold(sum));
}

std::uint16_t adjust32(std::uint16_t check, std::uint32_t from, std::uint32_t to) {
    check =
        adjust(check, static_cast<std::uint16_t>(from >> 16), static_cast<std::uint16_t>(to >> 16));
    return adjust(check, static_cast<std::uint16_t>(from), static_cast<std::uint16_t>(to));
}

void ipChecksum(std::uint8_t* ip, std::size_t headerLength) {
    // The checksum field lies inside the summed header, so it must be zero first or the old value
    // would be counted in.
    put16(ip + 10, 0);
    put16(ip + 10, static_cast<std::uint16_t>(~onesSum({ip, headerLength})));
}

constexpr std::size_t kIpHeader = 20;
constexpr std::size_t kUdpHeader = 8;
constexpr std::size_t kMaxPacket = 65535;

}  // namespace

std::uint16_t onesSum(std::span<const std::uint8_t> data, std::uint32_t start) {
    // 64 bits wide, so the carries of a long input pile up without overflow until the folding
    // below.
    std::uint64_t sum = start;
    std::size_t i = 0;
    for (; i + 1 < data.size(); i += 2)
        sum += get16(data.data() + i);
    // An odd last byte counts as the high half of a word padded with zero: 0xab adds 0xab00.
    if (i < data.size())
        sum += static_cast<std::uint32_t>(data[i]) << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

std::optional<PacketInfo> inspect(std::span<const std::uint8_t> packet) {
    if (packet.size() < kIpHeader)
        return std::nullopt;
    const std::uint8_t* ip = packet.data();
    if ((ip[0] >> 4) != 4)
        return std::nullopt;
    // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
    const std::size_t ihl = static_cast<std::size_t>(ip[0] & 0x0f) * 4;
    const std::size_t total = get16(ip + 2);
    // A buffer longer than the total length is accepted and its extra bytes ignored; a shorter one
    // is a truncated packet.
    if (ihl < kIpHeader || total < ihl || total > packet.size())
        return std::nullopt;
    // Fragments carry no complete transport header (or none at all): not handled.
    if ((get16(ip + 6) & 0x3fff) != 0)
        return std::nullopt;
    PacketInfo info;
    if (ip[9] == static_cast<std::uint8_t>(Proto::Tcp)) {
        if (total < ihl + 20)
            return std::nullopt;
        const std::uint8_t* tcp = ip + ihl;
        // The TCP header length is also in 32-bit words, so 0x50 in this byte means 20. Options
        // must still end within the IP total.
        const std::size_t dataOffset = static_cast<std::size_t>(tcp[12] >> 4) * 4;
        if (dataOffset < 20 || ihl + dataOffset > total)
            return std::nullopt;
        const std::uint8_t flags = tcp[13];
        info.proto = Proto::Tcp;
        info.tcpSyn = (flags & 0x02) != 0 && (flags & 0x10) == 0;
        info.tcpEnds = (flags & 0x05) != 0;
    } else if (ip[9] == static_cast<std::uint8_t>(Proto::Udp)) {
        if (total < ihl + kUdpHeader)
            return std::nullopt;
        // udpPayload() relies on these bounds: at least 8 keeps its subtraction from wrapping, and
        // the upper limit keeps its span inside the packet.
        const std::size_t udpLength = get16(ip + ihl + 4);
        if (udpLength < kUdpHeader || ihl + udpLength > total)
            return std::nullopt;
        info.proto = Proto::Udp;
    } else {
        return std::nullopt;
    }
    info.ipHeader = ihl;
    info.transport = ihl;
    info.total = total;
    info.src = {get32(ip + 12), get16(ip + ihl)};
    info.dst = {get32(ip + 16), get16(ip + ihl + 2)};
    return info;
}

void rewrite(std::span<std::uint8_t> packet, const PacketInfo& info, const Endpoint4& src,
             const Endpoint4& dst) {
    std::uint8_t* ip = packet.data();
    std::uint8_t* th = ip + info.transport;
    // The checksum sits at byte 16 of a TCP header and byte 6 of a UDP header.
    std::uint8_t* check = th + (info.proto == Proto::Tcp ? 16 : 6);
    std::uint16_t c = get16(check);
    // A UDP checksum of zero means "none" and stays so.
    const bool hasChecksum = info.proto == Proto::Tcp || c != 0;
    if (hasChecksum) {
        // Addresses count here too, because the transport checksum covers a pseudo-header that
        // contains them.
        c = adjust32(c, info.src.addr, src.addr);
        c = adjust32(c, info.dst.addr, dst.addr);
        c = adjust(c, info.src.port, src.port);
        c = adjust(c, info.dst.port, dst.port);
        // A computed zero would read as "no checksum"; 0xffff is the same value in ones'
        // complement.
        if (info.proto == Proto::Udp && c == 0)
            c = 0xffff;
        put16(check, c);
    }
    put32(ip + 12, src.addr);
    put32(ip + 16, dst.addr);
    put16(th, src.port);
    put16(th + 2, dst.port);
    // Must come after the new addresses are written, since it sums the header as it now stands.
    ipChecksum(ip, info.ipHeader);
}

std::span<const std::uint8_t> udpPayload(std::span<const std::uint8_t> packet,
                                         const PacketInfo& info) {
    const std::size_t udpLength = get16(packet.data() + info.transport + 4);
    return packet.subspan(info.transport + kUdpHeader, udpLength - kUdpHeader);
}

std::vector<std::uint8_t> buildUdp(const Endpoint4& src, const Endpoint4& dst,
                                   std::span<const std::uint8_t> payload) {
    // 20 + 8 bytes of headers leave room for at most 65,507 bytes of payload.
    const std::size_t total = kIpHeader + kUdpHeader + payload.size();
    if (total > kMaxPacket)
        return {};
    // Zero-filled, so fields not set below (identification, fragment bits) are zero, as is the UDP
    // checksum while it is being summed.
    std::vector<std::uint8_t> p(total);
    std::uint8_t* ip = p.data();
    ip[0] = 0x45;
    put16(ip + 2, static_cast<std::uint16_t>(total));
    ip[8] = 64;  // TTL
    ip[9] = static_cast<std::uint8_t>(Proto::Udp);
    put32(ip + 12, src.addr);
    put32(ip + 16, dst.addr);
    ipChecksum(ip, kIpHeader);
    std::uint8_t* udp = ip + kIpHeader;
    const auto udpLength = static_cast<std::uint16_t>(kUdpHeader + payload.size());
    put16(udp, src.port);
    put16(udp + 2, dst.port);
    put16(udp + 4, udpLength);
    if (!payload.empty())
        std::memcpy(udp + kUdpHeader, payload.data(), payload.size());
    // Pseudo-header: addresses, protocol, UDP length.
    std::uint32_t pseudo = (src.addr >> 16) + (src.addr & 0xffff) + (dst.addr >> 16) +
                           (dst.addr & 0xffff) + static_cast<std::uint32_t>(Proto::Udp) + udpLength;
    // The folded pseudo-header seeds the sum over UDP header and payload, so the payload must
    // already be copied in.
    std::uint16_t c = static_cast<std::uint16_t>(~onesSum({udp, udpLength}, fold(pseudo)));
    put16(udp + 6, c == 0 ? 0xffff : c);
    return p;
}

}  // namespace clash::tun
