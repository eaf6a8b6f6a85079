/*
 * Converts a destination to and from the port-first address form. Writing rejects an overlong name
 * before touching the output and then emits port, type and address. Parsing reads the fixed three
 * bytes, checks the length each type needs before reading further, and reports the bytes used so
 * the caller can continue after the address. Until the status is Done, the result may be partly
 * filled.
 */
#include "codec/v2ray_address.h"

#include "codec/big_endian.h"

namespace clash::codec {

namespace {
// Domain and IPv6 are 2 and 3 here but 3 and 4 in the SOCKS form, so the two sets of constants
// cannot be swapped.
constexpr std::uint8_t kIpv4 = 0x01;
constexpr std::uint8_t kDomain = 0x02;
constexpr std::uint8_t kIpv6 = 0x03;
}  // namespace

bool appendV2rayAddress(std::vector<std::uint8_t>& out, const Destination& dest) {
    if (dest.isDomain() && dest.host.size() > 255)
        return false;
    appendBe16(out, dest.port);
    if (dest.isDomain()) {
        out.push_back(kDomain);
        out.push_back(static_cast<std::uint8_t>(dest.host.size()));
        out.insert(out.end(), dest.host.begin(), dest.host.end());
        return true;
    }
    auto ip = dest.ip;
    // Mapped IPv6 is reduced to IPv4 first, so the type byte and the address length agree.
    if (ip.is_v6() && ip.to_v6().is_v4_mapped())
        ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
    if (ip.is_v4()) {
        const auto bytes = ip.to_v4().to_bytes();
        out.push_back(kIpv4);
        out.insert(out.end(), bytes.begin(), bytes.end());
    } else {
        const auto bytes = ip.to_v6().to_bytes();
        out.push_back(kIpv6);
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return true;
}

V2rayAddressParse parseV2rayAddress(std::span<const std::uint8_t> in) {
    V2rayAddressParse r;
    if (in.size() < 3)
        return r;
    r.destination.port = static_cast<std::uint16_t>((in[0] << 8) | in[1]);
    std::size_t at = 3;
    switch (in[2]) {
        case kIpv4: {
            if (in.size() < at + 4)
                return r;
            boost::asio::ip::address_v4::bytes_type b;
            std::copy(in.begin() + 3, in.begin() + 7, b.begin());
            r.destination.ip = boost::asio::ip::address_v4(b);
            at += 4;
            break;
        }
        case kIpv6: {
            if (in.size() < at + 16)
                return r;
            boost::asio::ip::address_v6::bytes_type b;
            std::copy(in.begin() + 3, in.begin() + 19, b.begin());
            r.destination.ip = boost::asio::ip::address_v6(b);
            at += 16;
            break;
        }
        case kDomain: {
            if (in.size() < at + 1)
                return r;
            const std::size_t len = in[3];
            if (len == 0) {
                r.status = ParseStatus::Invalid;
                return r;
            }
            // The name starts at index 4, after its length byte. For "a.io" this needs 3 + 1 + 4 =
            // 8 bytes, which is also the final consumed count.
            if (in.size() < at + 1 + len)
                return r;
            r.destination.host.assign(reinterpret_cast<const char*>(in.data()) + 4, len);
            at += 1 + len;
            break;
        }
        default:
            r.status = ParseStatus::Invalid;
            return r;
    }
    r.status = ParseStatus::Done;
    r.consumed = at;
    return r;
}

}  // namespace clash::codec
