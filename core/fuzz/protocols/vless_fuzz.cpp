// VLESS and the v2ray address form: the response header and addresses read from arbitrary
// bytes, and requests written for arbitrary destinations read back exactly.
#include "codec/v2ray_address.h"
#include "codec/vless.h"

#include <cstdlib>
#include <string>

using namespace clash::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    const auto response = vless::parseResponse(in);
    if (response.status == ParseStatus::Done && response.consumed > size)
        std::abort();
    const auto address = parseV2rayAddress(in);
    if (address.status == ParseStatus::Done && address.consumed > size)
        std::abort();
    if (address.status == ParseStatus::Done) {
        // What was read writes back to the same bytes (a v4-mapped v6 address is written as v4).
        std::vector<std::uint8_t> out;
        if (!appendV2rayAddress(out, address.destination))
            std::abort();
        const auto again = parseV2rayAddress(out);
        if (again.status != ParseStatus::Done ||
            again.destination.port != address.destination.port ||
            again.destination.host != address.destination.host)
            std::abort();
    }
    // A destination made from the input: a request that holds it, or a refusal for a long name.
    if (size >= 3) {
        clash::Destination d;
        d.port = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
        d.host.assign(reinterpret_cast<const char*>(data + 2), size - 2);
        std::vector<std::uint8_t> out;
        const std::array<std::uint8_t, 16> uuid{};
        const bool ok = vless::appendRequest(out, uuid, vless::kCommandTcp, d);
        if (ok != (d.host.size() <= 255))
            std::abort();
        if (ok) {
            const auto back = parseV2rayAddress({out.data() + 19, out.size() - 19});
            if (back.status != ParseStatus::Done || back.destination.host != d.host)
                std::abort();
        }
    }
    return 0;
}
