#include "codec/socks5_server.h"

#include "codec/http_request.h"

namespace clash::socks5 {

Parse parseGreeting(std::span<const std::uint8_t> in, std::size_t& consumed, bool& noAuth) {
    consumed = 0;
    noAuth = false;
    if (in.size() < 2) return in.empty() || in[0] == kVersion ? Parse::NeedMore : Parse::Bad;
    if (in[0] != kVersion || in[1] == 0) return Parse::Bad;
    const std::size_t n = in[1];
    if (in.size() < 2 + n) return Parse::NeedMore;
    for (std::size_t i = 0; i < n; ++i)
        if (in[2 + i] == kNoAuth) noAuth = true;
    consumed = 2 + n;
    return Parse::Ok;
}

std::vector<std::uint8_t> encodeMethod(std::uint8_t method) { return {kVersion, method}; }

Parse parseRequest(std::span<const std::uint8_t> in, std::size_t& consumed, Request& out, Reply& reply) {
    consumed = 0;
    reply = Reply::GeneralFailure;
    if (in.size() >= 1 && in[0] != kVersion) return Parse::Bad;
    if (in.size() >= 3 && in[2] != 0) return Parse::Bad;
    if (in.size() >= 4 && in[3] != 1 && in[3] != 3 && in[3] != 4) {
        reply = Reply::AddressTypeNotSupported;
        return Parse::Bad;
    }
    if (in.size() < 5) return Parse::NeedMore;
    out.command = in[1];
    std::size_t addrEnd = 0;
    switch (in[3]) {
        case 1: {  // IPv4
            addrEnd = 4 + 4;
            if (in.size() < addrEnd + 2) return Parse::NeedMore;
            boost::asio::ip::address_v4::bytes_type b{};
            for (std::size_t i = 0; i < 4; ++i) b[i] = in[4 + i];
            out.destination.host.clear();
            out.destination.ip = boost::asio::ip::address_v4(b);
            break;
        }
        case 3: {  // domain name
            const std::size_t len = in[4];
            if (len == 0) return Parse::Bad;
            addrEnd = 5 + len;
            if (in.size() < addrEnd + 2) return Parse::NeedMore;
            const std::string_view name(reinterpret_cast<const char*>(in.data() + 5), len);
            if (!makeDestination(name, 0, out.destination)) return Parse::Bad;
            break;
        }
        case 4: {  // IPv6
            addrEnd = 4 + 16;
            if (in.size() < addrEnd + 2) return Parse::NeedMore;
            boost::asio::ip::address_v6::bytes_type b{};
            for (std::size_t i = 0; i < 16; ++i) b[i] = in[4 + i];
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
    if (addr.is_v6()) {
        out.push_back(4);
        for (auto b : addr.to_v6().to_bytes()) out.push_back(b);
    } else {
        out.push_back(1);
        for (auto b : addr.to_v4().to_bytes()) out.push_back(b);
    }
    out.push_back(static_cast<std::uint8_t>(bound.port() >> 8));
    out.push_back(static_cast<std::uint8_t>(bound.port() & 0xff));
    return out;
}

}  // namespace clash::socks5
