// The Shadowsocks plugins' framings as their servers send them, under arbitrary bytes and
// splits: simple-obfs's TLS records and v2ray-plugin's Mux.Cool frames must fail cleanly or
// hand out no more data than they took in.
#include "codec/mux_cool.h"
#include "codec/obfs.h"

#include <cstdlib>

using namespace clash::codec;

namespace {

template <class Reader>
void run(const std::uint8_t* data, std::size_t size, std::size_t piece) {
    Reader reader;
    std::size_t total = 0;
    for (std::size_t at = 0; at < size; at += piece) {
        std::vector<std::uint8_t> buf(data + at, data + std::min(size, at + piece));
        const auto r = reader.process(buf.data(), buf.size());
        if (r.invalid)
            return;
        if (r.data > buf.size())
            std::abort();
        total += r.data;
        if constexpr (requires { r.ended; }) {
            if (r.ended)
                return;
        }
    }
    if (total > size)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const std::size_t piece = 1 + data[0] * 41u;
    run<obfs::TlsReader>(data + 1, size - 1, piece);
    run<mux::Reader>(data + 1, size - 1, piece);
    // The ClientHello for a host and first bytes from the input keeps its lengths consistent.
    const std::size_t split = std::min<std::size_t>(size - 1, data[0]);
    const std::string host(reinterpret_cast<const char*>(data + 1), split);
    const auto hello = obfs::tlsClientHello(host, {data + 1 + split, size - 1 - split}, {});
    if (hello.size() < 5 ||
        static_cast<std::size_t>((hello[3] << 8) | hello[4]) != hello.size() - 5)
        std::abort();
    return 0;
}
