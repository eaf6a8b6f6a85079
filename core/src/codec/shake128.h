// SHAKE128 (FIPS 202) as an endless stream of output bytes, read a few at a time. VMess masks
// every chunk length with the next two bytes of such a stream; OpenSSL 3.0 can only produce a
// SHAKE output in one go (EVP_DigestSqueeze came with 3.3), so the sponge's squeezing runs here
// on the Keccak-f[1600] permutation. Checked against OpenSSL's one-shot SHAKE128 in the tests.
// Pure byte work; no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace clash::codec {

class Shake128Stream {
public:
    // Absorbs `seed` (at most one block, 168 bytes: VMess seeds with a 16-byte IV).
    explicit Shake128Stream(std::span<const std::uint8_t> seed);

    void read(std::uint8_t* out, std::size_t n);
    std::uint16_t nextUint16();  // big-endian, as VMess reads it

    static constexpr std::size_t kRate = 168;

private:
    void squeezeBlock();

    std::array<std::uint64_t, 25> state_{};
    std::array<std::uint8_t, kRate> block_{};
    std::size_t pos_ = kRate;  // next unread byte of block_
};

}  // namespace clash::codec
