// HTTP/2 and gRPC as the h2 and grpc transports read them, under a hostile server: the server's
// bytes go to an H2Tunnel in arbitrary pieces (with its output taken in between, as the stream
// does), and the response body it yields goes through the gun message reader.
#include "codec/gun.h"
#include "codec/h2_tunnel.h"

#include <cstdlib>

using namespace clash::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const std::size_t piece = 1 + data[0] * 53u;
    data += 1;
    size -= 1;

    H2Tunnel::Request request;
    request.authority = "fuzz.example";
    request.path = "/GunService/Tun";
    H2Tunnel tunnel(request);
    gun::Reader messages;
    std::vector<std::uint8_t> out;
    tunnel.takeOutput(out);
    const std::uint8_t hello[] = {'h', 'i'};
    tunnel.send(hello);
    std::size_t body = 0;
    for (std::size_t at = 0; at < size && !tunnel.failed(); at += piece) {
        tunnel.receive({data + at, std::min(piece, size - at)});
        out.clear();
        tunnel.takeOutput(out);
        std::vector<std::uint8_t> buf(tunnel.available());
        const std::size_t n = tunnel.take(buf.data(), buf.size());
        if (n != buf.size())
            std::abort();
        body += n;
        const auto r = messages.process(buf.data(), n);
        if (!r.invalid && r.data > n)
            std::abort();
    }
    if (body > size)
        std::abort();

    // The gun reader alone over the raw bytes, in the same pieces.
    gun::Reader raw;
    for (std::size_t at = 0; at < size; at += piece) {
        std::vector<std::uint8_t> buf(data + at, data + std::min(size, at + piece));
        const auto r = raw.process(buf.data(), buf.size());
        if (r.invalid)
            break;
        if (r.data > buf.size())
            std::abort();
    }
    return 0;
}
