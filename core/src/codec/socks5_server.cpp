/*
 * Decodes what a SOCKS5 client sends to a server and encodes the answers. On the TCP side the
 * order is parseGreeting, encodeMethod, parseRequest, encodeReply; the UDP pair handles one
 * datagram at a time and never asks for more bytes. Nothing is remembered between calls:
 * `consumed` stays 0 until a message is complete, so the caller keeps its buffer and parses again
 * from the start. Output arguments may be partly written on other results and are meant to be used
 * after Ok.
 */
#include "codec/socks5_server.h"

#include "codec/http_request.h"

namespace clash::socks5 {

Parse parseGreeting(std::span<const std::uint8_t> in, std::size_t& consumed, bool& noAuth) {
    consumed = 0;
    noAuth = false;
    // A single byte is enough to refuse a wrong version; otherwise the method count is still to
    // come.
    if (in.size() < 2)
        return in.empty() || in[0] == kVersion ? Parse::NeedMore : Parse::Bad;
    if (in[0] != kVersion || in[1] == 0)
        return Parse::Bad;
    const std::size_t n = in[1];
    if (in.size() < 2 + n)
        return Parse::NeedMore;
    // Ok does not imply that method 0 was offered: the caller reads `noAuth` and picks the answer.
    // For 05 02 00 02, n is 2, `noAuth` becomes true and 4 bytes are consumed.
    for (std::size_t i = 0; i < n; ++i)
        if (in[2 + i] == kNoAuth)
            noAuth = true;
    consumed = 2 + n;
    return Parse::Ok;
}

std::vector<std::uint8_t> encodeMethod(std::uint8_t method) {
    return {kVersion, method};
}

Parse parseRequest(std::span<const std::uint8_t> in, std::size_t& consumed, Request& out,
                   Reply& reply) {
    consumed = 0;
    // Preset so that the Bad returns below need no code of their own; only an unknown address type
    // overrides it.
    reply = Reply::GeneralFailure;
    if (in.size() >= 1 && in[0] != kVersion)
        return Parse::Bad;
    if (in.size() >= 3 && in[2] != 0)
        return Parse::Bad;
    if (in.size() >= 4 && in[3] != 1 && in[3] != 3 && in[3] != 4) {
        reply = Reply::AddressTypeNotSupported;
        return Parse::Bad;
    }
    // Five bytes make in[4], the length byte of a name, readable in the switch. The shortest
    // complete request, with a one-byte name, is 8 bytes, so none is held back by this.
    if (in.size() < 5)
        return Parse::NeedMore;
    out.command = in[1];
    std::size_t addrEnd = 0;
    switch (in[3]) {
        case 1: {  // IPv4
            addrEnd = 4 + 4;
            if (in.size() < addrEnd + 2)
                return Parse::NeedMore;
            boost::asio::ip::address_v4::bytes_type b{};
            for (std::size_t i = 0; i < 4; ++i)
                b[i] = in[4 + i];
            // Destination::isDomain() looks only at `host`, so a name left from an earlier use of
            // `out` would hide the address.
            out.destination.host.clear();
            out.destination.ip = boost::asio::ip::address_v4(b);
            break;
        }
        case 3: {  // domain name
            const std::size_t len = in[4];
            if (len == 0)
                return Parse::Bad;
            // The name starts at 5, after its length byte. For "a.io" addrEnd is 9, the port sits
            // at 9 and 10, and 11 bytes are consumed.
            addrEnd = 5 + len;
            if (in.size() < addrEnd + 2)
                return Parse::NeedMore;
            const std::string_view name(reinterpret_cast<const char*>(in.data() + 5), len);
            // Port 0 is a placeholder; the real port is written after the switch, for the three
            // address forms alike.
            if (!makeDestination(name, 0, out.destination))
                return Parse::Bad;
            break;
        }
        case 4: {  // IPv6
            addrEnd = 4 + 16;
            if (in.size() < addrEnd + 2)
                return Parse::NeedMore;
            boost::asio::ip::address_v6::bytes_type b{};
            for (std::size_t i = 0; i < 16; ++i)
                b[i] = in[4 + i];
            out.destination.host.clear();
            out.destination.ip = boost::asio::ip::address_v6(b);
            break;
        }
        default:
            reply = Reply::AddressTypeNotSupported;
            return Parse::Bad;
    }
    out.destination.port = static_cast<std::uint16_t>((in[addrEnd] << 8) | in[addrEnd + 1]);
    consumed = addrEnd + 2;
    return Parse::Ok;
}

std::vector<std::uint8_t> encodeReply(Reply reply, const boost::asio::ip::tcp::endpoint& bound) {
    std::vector<std::uint8_t> out{kVersion, static_cast<std::uint8_t>(reply), 0};
    const auto addr = bound.address();
    // The address family of the endpoint decides the size of the reply: 4 + 16 + 2 = 22 bytes for
    // IPv6, 4 + 4 + 2 = 10 for IPv4.
    if (addr.is_v6()) {
        out.push_back(4);
        for (auto b : addr.to_v6().to_bytes())
            out.push_back(b);
    } else {
        out.push_back(1);
        for (auto b : addr.to_v4().to_bytes())
            out.push_back(b);
    }
    out.push_back(static_cast<std::uint8_t>(bound.port() >> 8));
    out.push_back(static_cast<std::uint8_t>(bound.port() & 0xff));
    return out;
}

Parse parseUdpRequest(std::span<const std::uint8_t> in, UdpRequest& out) {
    // RSV RSV FRAG, then the same address form as a request (whose parser wants VER CMD RSV).
    if (in.size() < 4 || in[0] != 0 || in[1] != 0 || in[2] != 0)
        return Parse::Bad;
    // `pos` points just past the address type and moves over the address, so after the switch it
    // stands on the port. Each case checks that the two port bytes are present too.
    std::size_t pos = 4;
    switch (in[3]) {
        case 1: {
            if (in.size() < pos + 4 + 2)
                return Parse::Bad;
            boost::asio::ip::address_v4::bytes_type b{};
            for (std::size_t i = 0; i < 4; ++i)
                b[i] = in[pos + i];
            out.destination.host.clear();
            out.destination.ip = boost::asio::ip::address_v4(b);
            pos += 4;
            break;
        }
        case 3: {
            if (in.size() < pos + 1)
                return Parse::Bad;
            const std::size_t len = in[pos];
            ++pos;
            // `pos` has already passed the length byte, so the name and the port must both fit
            // from here.
            if (len == 0 || in.size() < pos + len + 2)
                return Parse::Bad;
            const std::string_view name(reinterpret_cast<const char*>(in.data() + pos), len);
            if (!makeDestination(name, 0, out.destination))
                return Parse::Bad;
            pos += len;
            break;
        }
        case 4: {
            if (in.size() < pos + 16 + 2)
                return Parse::Bad;
            boost::asio::ip::address_v6::bytes_type b{};
            for (std::size_t i = 0; i < 16; ++i)
                b[i] = in[pos + i];
            const boost::asio::ip::address_v6 v6(b);
            out.destination.host.clear();
            out.destination.ip = v6.is_v4_mapped()
                                     ? boost::asio::ip::address(boost::asio::ip::make_address_v4(
                                           boost::asio::ip::v4_mapped, v6))
                                     : boost::asio::ip::address(v6);
            pos += 16;
            break;
        }
        default:
            return Parse::Bad;
    }
    out.destination.port = static_cast<std::uint16_t>((in[pos] << 8) | in[pos + 1]);
    if (out.destination.port == 0)
        return Parse::Bad;
    // For an IPv4 destination this is 4 + 4 + 2 = 10. It may equal the datagram's size, which
    // means an empty payload.
    out.payloadOffset = pos + 2;
    return Parse::Ok;
}

bool appendUdpReplyHeader(std::vector<std::uint8_t>& out, const Destination& from) {
    // Tested before anything is written, so failure needs no rollback.
    if (from.isDomain() && from.host.size() > 255)
        return false;
    out.insert(out.end(), {0, 0, 0});
    if (from.isDomain()) {
        out.push_back(3);
        out.push_back(static_cast<std::uint8_t>(from.host.size()));
        out.insert(out.end(), from.host.begin(), from.host.end());
    } else if (from.ip.is_v6() && !from.ip.to_v6().is_v4_mapped()) {
        out.push_back(4);
        for (auto b : from.ip.to_v6().to_bytes())
            out.push_back(b);
    } else {
        // An IPv6 address that gets here is a mapped one, since the branch above took the others;
        // make_address_v4 would throw on a non-mapped address.
        const auto v4 = from.ip.is_v6() ? boost::asio::ip::make_address_v4(
                                              boost::asio::ip::v4_mapped, from.ip.to_v6())
                                        : from.ip.to_v4();
        out.push_back(1);
        for (auto b : v4.to_bytes())
            out.push_back(b);
    }
    out.push_back(static_cast<std::uint8_t>(from.port >> 8));
    out.push_back(static_cast<std::uint8_t>(from.port & 0xff));
    return true;
}

}  // namespace clash::socks5
