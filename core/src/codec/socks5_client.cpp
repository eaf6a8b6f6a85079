/*
 * Builds the bytes a SOCKS5 client sends and parses the answers, with no state kept between calls.
 * The exchange runs from greeting to parseMethodReply, then userPassRequest and parseAuthReply if
 * the server chose that method, then request and parseReply. The stream parsers answer NeedMore
 * for a short prefix, so the caller can retry from the same start with a longer buffer, while
 * Invalid cannot be cured by more bytes. Requests and UDP headers share appendSocksAddress;
 * replies and datagrams share parseSocksAddress.
 */
#include "codec/socks5_client.h"

#include "codec/big_endian.h"

namespace clash::codec {

namespace {
constexpr std::uint8_t kAtypIpv4 = 0x01;
constexpr std::uint8_t kAtypDomain = 0x03;
constexpr std::uint8_t kAtypIpv6 = 0x04;

void appendPort(std::vector<std::uint8_t>& out, std::uint16_t port) {
    appendBe16(out, port);
}
}  // namespace

bool appendSocksAddress(std::vector<std::uint8_t>& out, const Destination& dest) {
    if (dest.isDomain()) {
        // The length must fit one byte. Testing it before the first push leaves out untouched on
        // failure, which appendUdpHeader relies on when it rolls back.
        if (dest.host.size() > 255)
            return false;
        out.push_back(kAtypDomain);
        out.push_back(static_cast<std::uint8_t>(dest.host.size()));
        out.insert(out.end(), dest.host.begin(), dest.host.end());
    } else if (dest.ip.is_v6()) {
        const auto v6 = dest.ip.to_v6();
        if (v6.is_v4_mapped()) {
            const auto bytes =
                boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_bytes();
            out.push_back(kAtypIpv4);
            out.insert(out.end(), bytes.begin(), bytes.end());
        } else {
            const auto bytes = v6.to_bytes();
            out.push_back(kAtypIpv6);
            out.insert(out.end(), bytes.begin(), bytes.end());
        }
    } else {
        const auto bytes = dest.ip.to_v4().to_bytes();
        out.push_back(kAtypIpv4);
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    appendPort(out, dest.port);
    return true;
}

SocksAddressParse parseSocksAddress(std::span<const std::uint8_t> in) {
    SocksAddressParse r;
    if (in.empty())
        return r;
    std::size_t addrLen = 0;
    std::size_t offset = 1;
    switch (in[0]) {
        case kAtypIpv4:
            addrLen = 4;
            break;
        case kAtypIpv6:
            addrLen = 16;
            break;
        case kAtypDomain:
            if (in.size() < 2)
                return r;
            addrLen = in[1];
            offset = 2;
            // An empty name is rejected as soon as its length byte is seen, without waiting for
            // the port.
            if (addrLen == 0) {
                r.status = ParseStatus::Invalid;
                return r;
            }
            break;
        default:
            r.status = ParseStatus::Invalid;
            return r;
    }
    // Type and length bytes, address, then two port bytes: the name "a.io" gives 2 + 4 + 2 = 8.
    // Nothing past the length byte is read until all of it is present.
    const std::size_t total = offset + addrLen + 2;
    if (in.size() < total)
        return r;
    const std::uint8_t* a = in.data() + offset;
    if (in[0] == kAtypIpv4) {
        boost::asio::ip::address_v4::bytes_type b;
        std::copy(a, a + 4, b.begin());
        r.destination.ip = boost::asio::ip::address_v4(b);
    } else if (in[0] == kAtypIpv6) {
        boost::asio::ip::address_v6::bytes_type b;
        std::copy(a, a + 16, b.begin());
        r.destination.ip = boost::asio::ip::address_v6(b);
    } else {
        r.destination.host.assign(reinterpret_cast<const char*>(a), addrLen);
    }
    // The port is the last two bytes, high byte first: 0x01 0xBB is 443.
    r.destination.port = static_cast<std::uint16_t>((in[total - 2] << 8) | in[total - 1]);
    r.consumed = total;
    r.status = ParseStatus::Done;
    return r;
}

namespace socks5 {

std::vector<std::uint8_t> greeting(bool withUserPass) {
    // The second byte counts the methods that follow and must match the list.
    if (withUserPass)
        return {kVersion, 2, kMethodNone, kMethodUserPass};
    return {kVersion, 1, kMethodNone};
}

MethodReply parseMethodReply(std::span<const std::uint8_t> in) {
    MethodReply r;
    if (in.size() < 2)
        return r;
    if (in[0] != kVersion) {
        r.status = ParseStatus::Invalid;
        return r;
    }
    r.status = ParseStatus::Done;
    // Done only means the reply is complete. The method is passed on unjudged, so the caller must
    // still check for kMethodNoAcceptable or a method it did not offer.
    r.method = in[1];
    return r;
}

std::vector<std::uint8_t> userPassRequest(std::string_view user, std::string_view password) {
    std::vector<std::uint8_t> out;
    out.reserve(3 + user.size() + password.size());
    // This is the version of the password sub-negotiation, which is 1 and not kVersion;
    // parseAuthReply expects the same value.
    out.push_back(0x01);
    out.push_back(static_cast<std::uint8_t>(user.size()));
    out.insert(out.end(), user.begin(), user.end());
    out.push_back(static_cast<std::uint8_t>(password.size()));
    out.insert(out.end(), password.begin(), password.end());
    return out;
}

AuthReply parseAuthReply(std::span<const std::uint8_t> in) {
    AuthReply r;
    if (in.size() < 2)
        return r;
    if (in[0] != 0x01) {
        r.status = ParseStatus::Invalid;
        return r;
    }
    r.status = ParseStatus::Done;
    // A refusal is still Done, with success left false; any non-zero status counts as refusal.
    r.success = in[1] == 0x00;
    return r;
}

std::vector<std::uint8_t> request(std::uint8_t cmd, const Destination& dest) {
    std::vector<std::uint8_t> out{kVersion, cmd, 0x00};
    if (!appendSocksAddress(out, dest))
        return {};
    return out;
}

Reply parseReply(std::span<const std::uint8_t> in) {
    Reply r;
    if (in.empty())
        return r;
    // Bad bytes are reported as soon as they arrive: the version from the first byte, the reserved
    // byte once three are present.
    if (in[0] != kVersion || (in.size() >= 3 && in[2] != 0x00)) {
        r.status = ParseStatus::Invalid;
        return r;
    }
    if (in.size() < 4)
        return r;
    // Set before the address is parsed, so the code is available even when the status ends up
    // NeedMore or Invalid.
    r.code = in[1];
    const auto addr = parseSocksAddress(in.subspan(3));
    r.status = addr.status;
    if (addr.status == ParseStatus::Done) {
        // An IPv4 reply consumes 3 + 7 = 10 bytes; whatever follows belongs to the tunnelled
        // stream.
        r.consumed = 3 + addr.consumed;
        r.bound = addr.destination;
    }
    return r;
}

std::string_view replyMessage(std::uint8_t code) {
    switch (code) {
        case 0x00:
            return "succeeded";
        case 0x01:
            return "general SOCKS server failure";
        case 0x02:
            return "connection not allowed by ruleset";
        case 0x03:
            return "network unreachable";
        case 0x04:
            return "host unreachable";
        case 0x05:
            return "connection refused";
        case 0x06:
            return "TTL expired";
        case 0x07:
            return "command not supported";
        case 0x08:
            return "address type not supported";
        default:
            return "unknown reply code";
    }
}

bool appendUdpHeader(std::vector<std::uint8_t>& out, const Destination& dest) {
    out.push_back(0);
    out.push_back(0);
    out.push_back(0);
    if (appendSocksAddress(out, dest))
        return true;
    // Only the three bytes pushed here need removing, so earlier content of out survives.
    out.resize(out.size() - 3);
    return false;
}

UdpDatagram parseUdpDatagram(std::span<const std::uint8_t> in) {
    UdpDatagram r;
    if (in.size() < 4 || in[0] != 0 || in[1] != 0 || in[2] != 0)
        return r;
    const auto addr = parseSocksAddress(in.subspan(3));
    // NeedMore also ends as Invalid here, because the rest of a truncated datagram will not arrive
    // later.
    if (addr.status != ParseStatus::Done)
        return r;
    r.status = ParseStatus::Done;
    r.from = addr.destination;
    // Equals in.size() when the datagram carries no payload.
    r.payloadOffset = 3 + addr.consumed;
    return r;
}

}  // namespace socks5
}  // namespace clash::codec
