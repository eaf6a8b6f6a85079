// Trojan UDP frames from a hostile server: parse a stream of frames in arbitrary bytes; every
// Done frame lies inside the input and re-encodes to the same bytes.
#include "codec/trojan.h"

#include <cstdlib>
#include <vector>

using namespace clash::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> in(data, data + size);
    std::size_t pos = 0;
    while (pos < in.size()) {
        const auto f = trojan::parseUdpFrame({in.data() + pos, in.size() - pos});
        if (f.status != ParseStatus::Done)
            break;
        if (f.consumed > in.size() - pos || f.payloadOffset + f.payloadSize != f.consumed)
            std::abort();
        std::vector<std::uint8_t> back;
        const std::uint8_t* payload = in.data() + pos + f.payloadOffset;
        if (!trojan::appendUdpFrame(back, f.from, {payload, f.payloadSize}))
            std::abort();
        const bool mapped = in[pos] == 0x04 && f.from.ip.to_v6().is_v4_mapped();
        if (!mapped &&
            (back.size() != f.consumed || !std::equal(back.begin(), back.end(), in.begin() + pos)))
            std::abort();
        pos += f.consumed;
    }
    return 0;
}
