#include "inbound/tun_packet.h"

#include <cstring>

namespace clash::tun {

namespace {

std::uint16_t get16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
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

// The same for an address of `size` bytes (4 or 16).
std::uint16_t adjustAddress(std::uint16_t check, const std::uint8_t* from, const std::uint8_t* to,
                            std::size_t size) {
    for (std::size_t i = 0; i < size; i += 2)
        check = adjust(check, get16(from + i), get16(to + i));
    return check;
}

void ipChecksum(std::uint8_t* ip, std::size_t headerLength) {
    // The checksum field lies inside the summed header, so it must be zero first or the old value
    // would be counted in.
    put16(ip + 10, 0);
    put16(ip + 10, static_cast<std::uint16_t>(~onesSum({ip, headerLength})));
}

constexpr std::size_t kIp4Header = 20;
constexpr std::size_t kIp6Header = 40;
constexpr std::size_t kUdpHeader = 8;
constexpr std::size_t kMaxPacket = 65535;

// Where the addresses sit in each family's header.
constexpr std::size_t kSrc4 = 12, kDst4 = 16, kSrc6 = 8, kDst6 = 24;

// The transport header of an IPv6 packet after the extension headers that may precede it
// (hop-by-hop, routing, destination options); fragments and others are not handled.
std::optional<std::pair<std::uint8_t, std::size_t>> ip6Transport(const std::uint8_t* ip,
                                                                 std::size_t total) {
    std::uint8_t next = ip[6];
    std::size_t at = kIp6Header;
    for (int hops = 0; hops < 8; ++hops) {
        if (next == static_cast<std::uint8_t>(Proto::Tcp) ||
            next == static_cast<std::uint8_t>(Proto::Udp))
            return std::pair{next, at};
        if (next != 0 && next != 43 && next != 60)
            return std::nullopt;
        if (at + 8 > total)
            return std::nullopt;
        next = ip[at];
        at += (static_cast<std::size_t>(ip[at + 1]) + 1) * 8;
    }
    return std::nullopt;
}

}  // namespace

Endpoint Endpoint::of(const boost::asio::ip::address& address, std::uint16_t port) {
    Endpoint e;
    e.port = port;
    if (address.is_v4()) {
        const auto b = address.to_v4().to_bytes();
        std::memcpy(e.bytes.data(), b.data(), 4);
    } else {
        e.v6 = true;
        e.bytes = address.to_v6().to_bytes();
    }
    return e;
}

boost::asio::ip::address Endpoint::address() const {
    if (!v6) {
        boost::asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), bytes.data(), 4);
        return boost::asio::ip::address_v4(b);
    }
    return boost::asio::ip::address_v6(bytes);
}

std::size_t EndpointHash::operator()(const Endpoint& e) const noexcept {
    std::uint64_t a = 0, b = 0;
    std::memcpy(&a, e.bytes.data(), 8);
    std::memcpy(&b, e.bytes.data() + 8, 8);
    const std::uint64_t x = (a * 0x9e3779b97f4a7c15ull) ^ (b + 0x632be59bd9b4e019ull) ^
                            (std::uint64_t{e.port} << 1 | (e.v6 ? 1 : 0));
    return std::hash<std::uint64_t>()(x);
}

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
    if (packet.size() < kIp4Header)
        return std::nullopt;
    const std::uint8_t* ip = packet.data();
    PacketInfo info;
    std::uint8_t proto = 0;
    if ((ip[0] >> 4) == 4) {
        const std::size_t ihl = static_cast<std::size_t>(ip[0] & 0x0f) * 4;
        const std::size_t total = get16(ip + 2);
        if (ihl < kIp4Header || total < ihl || total > packet.size())
            return std::nullopt;
        // Fragments carry no complete transport header (or none at all): not handled.
        if ((get16(ip + 6) & 0x3fff) != 0)
            return std::nullopt;
        proto = ip[9];
        info.transport = ihl;
        info.total = total;
        std::memcpy(info.src.bytes.data(), ip + kSrc4, 4);
        std::memcpy(info.dst.bytes.data(), ip + kDst4, 4);
    } else if ((ip[0] >> 4) == 6) {
        if (packet.size() < kIp6Header)
            return std::nullopt;
        const std::size_t total = kIp6Header + get16(ip + 4);
        if (total > packet.size())
            return std::nullopt;
        const auto t = ip6Transport(ip, total);
        if (!t)
            return std::nullopt;
        proto = t->first;
        info.v6 = info.src.v6 = info.dst.v6 = true;
        info.transport = t->second;
        info.total = total;
        std::memcpy(info.src.bytes.data(), ip + kSrc6, 16);
        std::memcpy(info.dst.bytes.data(), ip + kDst6, 16);
    } else {
        return std::nullopt;
    }
    const std::size_t at = info.transport;
    if (proto == static_cast<std::uint8_t>(Proto::Tcp)) {
        if (info.total < at + 20)
            return std::nullopt;
        const std::uint8_t* tcp = ip + at;
        const std::size_t dataOffset = static_cast<std::size_t>(tcp[12] >> 4) * 4;
        if (dataOffset < 20 || at + dataOffset > info.total)
            return std::nullopt;
        const std::uint8_t flags = tcp[13];
        info.proto = Proto::Tcp;
        info.tcpSyn = (flags & 0x02) != 0 && (flags & 0x10) == 0;
        info.tcpEnds = (flags & 0x05) != 0;
    } else if (proto == static_cast<std::uint8_t>(Proto::Udp)) {
        if (info.total < at + kUdpHeader)
            return std::nullopt;
        const std::size_t udpLength = get16(ip + at + 4);
        if (udpLength < kUdpHeader || at + udpLength > info.total)
            return std::nullopt;
        info.proto = Proto::Udp;
    } else {
        return std::nullopt;
    }
    info.src.port = get16(ip + at);
    info.dst.port = get16(ip + at + 2);
    return info;
}

void rewrite(std::span<std::uint8_t> packet, const PacketInfo& info, const Endpoint& src,
             const Endpoint& dst, bool partialChecksum) {
    std::uint8_t* ip = packet.data();
    std::uint8_t* th = ip + info.transport;
    std::uint8_t* check = th + (info.proto == Proto::Tcp ? 16 : 6);
    const std::size_t size = info.v6 ? 16 : 4;
    std::uint8_t* srcAt = ip + (info.v6 ? kSrc6 : kSrc4);
    std::uint8_t* dstAt = ip + (info.v6 ? kDst6 : kDst4);
    std::uint16_t c = get16(check);
    // An IPv4 UDP checksum of zero means "none" and stays so (IPv6 always has one).
    const bool hasChecksum = info.proto == Proto::Tcp || info.v6 || c != 0;
    if (partialChecksum) {
        // A plain sum, not its complement: adjusted as the complement of a checksum would be.
        c = static_cast<std::uint16_t>(~c);
        c = adjustAddress(c, srcAt, src.bytes.data(), size);
        c = adjustAddress(c, dstAt, dst.bytes.data(), size);
        put16(check, static_cast<std::uint16_t>(~c));
    } else if (hasChecksum) {
        c = adjustAddress(c, srcAt, src.bytes.data(), size);
        c = adjustAddress(c, dstAt, dst.bytes.data(), size);
        c = adjust(c, info.src.port, src.port);
        c = adjust(c, info.dst.port, dst.port);
        if (info.proto == Proto::Udp && c == 0)
            c = 0xffff;
        put16(check, c);
    }
    std::memcpy(srcAt, src.bytes.data(), size);
    std::memcpy(dstAt, dst.bytes.data(), size);
    put16(th, src.port);
    put16(th + 2, dst.port);
    if (!info.v6)
        ipChecksum(ip, info.transport);
}

std::span<const std::uint8_t> udpPayload(std::span<const std::uint8_t> packet,
                                         const PacketInfo& info) {
    const std::size_t udpLength = get16(packet.data() + info.transport + 4);
    return packet.subspan(info.transport + kUdpHeader, udpLength - kUdpHeader);
}

std::vector<std::uint8_t> buildUdp(const Endpoint& src, const Endpoint& dst,
                                   std::span<const std::uint8_t> payload) {
    const std::size_t header = src.v6 ? kIp6Header : kIp4Header;
    const std::size_t udpLength = kUdpHeader + payload.size();
    if (header + udpLength > kMaxPacket || src.v6 != dst.v6)
        return {};
    std::vector<std::uint8_t> p(header + udpLength);
    std::uint8_t* ip = p.data();
    const std::size_t size = src.addressSize();
    if (src.v6) {
        ip[0] = 0x60;
        put16(ip + 4, static_cast<std::uint16_t>(udpLength));
        ip[6] = static_cast<std::uint8_t>(Proto::Udp);
        ip[7] = 64;  // hop limit
        std::memcpy(ip + kSrc6, src.bytes.data(), 16);
        std::memcpy(ip + kDst6, dst.bytes.data(), 16);
    } else {
        ip[0] = 0x45;
        put16(ip + 2, static_cast<std::uint16_t>(header + udpLength));
        ip[8] = 64;  // TTL
        ip[9] = static_cast<std::uint8_t>(Proto::Udp);
        std::memcpy(ip + kSrc4, src.bytes.data(), 4);
        std::memcpy(ip + kDst4, dst.bytes.data(), 4);
        ipChecksum(ip, kIp4Header);
    }
    std::uint8_t* udp = ip + header;
    put16(udp, src.port);
    put16(udp + 2, dst.port);
    put16(udp + 4, static_cast<std::uint16_t>(udpLength));
    if (!payload.empty())
        std::memcpy(udp + kUdpHeader, payload.data(), payload.size());
    // Pseudo-header: addresses, protocol, UDP length.
    std::uint32_t pseudo = onesSum({src.bytes.data(), size});
    pseudo += onesSum({dst.bytes.data(), size});
    pseudo += static_cast<std::uint32_t>(Proto::Udp) + static_cast<std::uint32_t>(udpLength);
    const auto c = static_cast<std::uint16_t>(~onesSum({udp, udpLength}, fold(pseudo)));
    put16(udp + 6, c == 0 ? 0xffff : c);
    return p;
}

}  // namespace clash::tun
