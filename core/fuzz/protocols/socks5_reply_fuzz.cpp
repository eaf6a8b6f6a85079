// The SOCKS5 client's reply parsers (method, auth, request reply, UDP datagram) on arbitrary
// bytes: every prefix must parse as NeedMore, Done or Invalid, never read past the input, and a
// Done reply must stay Done with the same length when more bytes follow.
#include "codec/socks5_client.h"

#include <cstdlib>
#include <vector>

using namespace clash::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Exact-size copies so that the sanitizer sees any read past the end.
    for (std::size_t n = 0; n <= size && n < 300; ++n) {
        std::vector<std::uint8_t> prefix(data, data + n);
        const auto r = socks5::parseReply(prefix);
        if (r.status == ParseStatus::Done) {
            if (r.consumed > n || r.consumed < 7)
                std::abort();
            const auto again = socks5::parseReply({data, size});
            if (again.status != ParseStatus::Done || again.consumed != r.consumed)
                std::abort();
        }
        const auto m = socks5::parseMethodReply(prefix);
        if (m.status == ParseStatus::Done && n < 2)
            std::abort();
        const auto a = socks5::parseAuthReply(prefix);
        if (a.status == ParseStatus::Done && n < 2)
            std::abort();
        const auto d = socks5::parseUdpDatagram(prefix);
        if (d.status == ParseStatus::Done && d.payloadOffset > n)
            std::abort();
        const auto addr = parseSocksAddress(prefix);
        if (addr.status == ParseStatus::Done) {
            if (addr.consumed > n)
                std::abort();
            // What parses re-encodes to the same bytes (domains and addresses alike).
            std::vector<std::uint8_t> back;
            if (!appendSocksAddress(back, addr.destination))
                std::abort();
            if (prefix[0] != 0x04 || !addr.destination.ip.to_v6().is_v4_mapped()) {
                if (back.size() != addr.consumed ||
                    !std::equal(back.begin(), back.end(), prefix.begin()))
                    std::abort();
            }
        }
    }
    return 0;
}
