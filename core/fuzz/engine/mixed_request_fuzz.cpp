// What the mixed port does with a client's first bytes: SOCKS5 greeting and request, or an
// HTTP proxy request head (and body framing), fed in two pieces split at a fuzzed point.
#include "codec/http_request.h"
#include "codec/socks5_server.h"

#include <cstdint>
#include <string>

// Feeds the same bytes to the SOCKS5 parsers, to the HTTP request reader in two pieces, and to the
// response reader as a whole. There is no expected result to compare with: a run fails only
// through a crash, a hang or a sanitizer report.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace clash;
    if (size == 0)
        return 0;
    // The result runs from 0 to size, so either piece may be empty: with size 5 and a first byte
    // of 8, 8 % 6 = 2.
    const std::size_t split = data[0] % (size + 1);
    const std::span<const std::uint8_t> all(data, size);

    std::size_t used = 0;
    bool noAuth = false;
    if (socks5::parseGreeting(all, used, noAuth) == socks5::Parse::Ok) {
        socks5::Request req;
        socks5::Reply reply{};
        if (socks5::parseRequest(all.subspan(used), used, req, reply) == socks5::Parse::Ok)
            (void)req.destination.toString();
    }

    HttpMessageReader reader(HttpMessageReader::Kind::Request, 4096, 1 << 16);
    std::string buf(reinterpret_cast<const char*>(data), split);
    const std::string rest(reinterpret_cast<const char*>(data) + split, size - split);
    for (int round = 0; round < 2; ++round) {
        boost::system::error_code ec;
        const std::size_t n = reader.put(buf, ec);
        buf.erase(0, n);
        if (ec && !isNeedMore(ec))
            return 0;
        if (reader.headDone()) {
            ProxyTarget t;
            if (parseProxyTarget(reader.head(), t))
                (void)forwardHead(reader.head(), t.originForm);
        }
        // Bytes the reader did not take stay in front of the second piece, as in a connection's
        // buffer.
        buf += rest;
    }
    HttpMessageReader response(HttpMessageReader::Kind::Response, 4096, UINT64_MAX);
    std::string r(reinterpret_cast<const char*>(data), size);
    boost::system::error_code ec;
    while (!r.empty() && !response.done()) {
        const std::size_t n = response.put(r, ec);
        // Without the check for 0, a reader that takes nothing would keep this loop running
        // forever.
        if (n == 0 || (ec && !isNeedMore(ec)))
            break;
        r.erase(0, n);
    }
    response.putEof(ec);
    return 0;
}
