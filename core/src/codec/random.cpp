#include "codec/random.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace clash::codec {

void randomBytes(std::span<std::uint8_t> out) {
    if (!out.empty() && RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
        throw std::runtime_error("the random generator failed");
}

std::uint32_t randomWord() {
    std::uint8_t b[4];
    randomBytes(b);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           b[3];
}

std::size_t randomIndex(std::size_t n) {
    return n == 0 ? 0 : randomWord() % n;
}

}  // namespace clash::codec
