/*
 * Draws sixteen random bytes, stamps the version and variant bits on them and prints them as
 * lowercase hex with dashes.
 */
#include "common/uuid.h"

#include <array>
#include <cstdint>
#include <random>

namespace clash {

std::string makeUuid() {
    // One generator per thread, seeded on that thread's first call, so concurrent callers share no
    // state.
    thread_local std::mt19937_64 gen{std::random_device{}()};
    std::array<std::uint8_t, 16> b{};
    for (std::size_t i = 0; i < b.size(); i += 8) {
        const std::uint64_t v = gen();
        for (std::size_t j = 0; j < 8; ++j)
            b[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
    }
    // Fixed bits replace random ones: 0xab in byte 6 becomes 0x4b, and 0xff in byte 8 becomes
    // 0xbf.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 0x0f];
    }
    return out;
}

}  // namespace clash
