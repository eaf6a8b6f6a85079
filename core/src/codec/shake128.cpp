/*
 * Expands a short seed into an unbounded byte stream. The constructor pads the seed to one block
 * and XORs it into the state without permuting it. read() copies out of block_ and calls
 * squeezeBlock() whenever pos_ reaches kRate; as pos_ starts there, the first read runs the
 * permutation that finishes absorbing and yields the first output. All reads advance one shared
 * position, so their order matters but their sizes do not change the stream.
 */
#include "codec/shake128.h"

#include <stdexcept>

namespace clash::codec {

namespace {

constexpr std::uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Rotation offsets and the lane permutation of the rho and pi steps, in the order pi visits
// the lanes starting from lane 1.
constexpr int kRho[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                          27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
// Lane 0 is absent because rho does not rotate it and pi leaves it in place.
constexpr int kPi[24] = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                         15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};

// n must stay within 1..63, since a shift by 64 is undefined; every kRho entry and theta's 1 do.
std::uint64_t rotl(std::uint64_t x, int n) {
    return (x << n) | (x >> (64 - n));
}

void keccakF1600(std::array<std::uint64_t, 25>& a) {
    for (const std::uint64_t rc : kRoundConstants) {
        // theta
        std::uint64_t c[5];
        for (int x = 0; x < 5; ++x)
            c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
        for (int x = 0; x < 5; ++x) {
            const std::uint64_t d = c[(x + 4) % 5] ^ rotl(c[(x + 1) % 5], 1);
            for (int y = 0; y < 25; y += 5)
                a[y + x] ^= d;
        }
        // rho and pi
        std::uint64_t carried = a[1];
        // Follows one cycle through 24 lanes, so a single saved lane is enough: lane 1 rotated by
        // 1 lands in lane 10, whose old value rotated by 3 lands in lane 7, until lane 1 is
        // overwritten last.
        for (int i = 0; i < 24; ++i) {
            const int j = kPi[i];
            const std::uint64_t next = a[j];
            a[j] = rotl(carried, kRho[i]);
            carried = next;
        }
        // chi
        for (int y = 0; y < 25; y += 5) {
            // The copy is needed because x = 3 and x = 4 read lanes 0 and 1 after they have been
            // rewritten.
            std::uint64_t row[5];
            for (int x = 0; x < 5; ++x)
                row[x] = a[y + x];
            for (int x = 0; x < 5; ++x)
                a[y + x] = row[x] ^ (~row[(x + 1) % 5] & row[(x + 2) % 5]);
        }
        // iota
        a[0] ^= rc;
    }
}

}  // namespace

Shake128Stream::Shake128Stream(std::span<const std::uint8_t> seed) {
    // Padding needs at least one byte after the seed, so 167 bytes is the longest accepted.
    if (seed.size() >= kRate)
        throw std::invalid_argument("SHAKE128 seed longer than one block");
    std::array<std::uint8_t, kRate> padded{};
    std::copy(seed.begin(), seed.end(), padded.begin());
    padded[seed.size()] ^= 0x1F;  // the SHAKE domain bits and the first bit of pad10*1
    // XOR lets both marks share a byte: after a 167-byte seed the last byte becomes 0x1F ^ 0x80 =
    // 0x9F.
    padded[kRate - 1] ^= 0x80;
    for (std::size_t i = 0; i < kRate / 8; ++i) {
        std::uint64_t lane = 0;
        // Lanes are little-endian, so the highest byte is shifted in first.
        for (int b = 7; b >= 0; --b)
            lane = (lane << 8) | padded[i * 8 + static_cast<std::size_t>(b)];
        state_[i] ^= lane;
    }
}

void Shake128Stream::squeezeBlock() {
    keccakF1600(state_);
    for (std::size_t i = 0; i < kRate / 8; ++i)
        for (std::size_t b = 0; b < 8; ++b)
            block_[i * 8 + b] = static_cast<std::uint8_t>(state_[i] >> (8 * b));
    pos_ = 0;
}

void Shake128Stream::read(std::uint8_t* out, std::size_t n) {
    while (n > 0) {
        if (pos_ == kRate)
            squeezeBlock();
        const std::size_t take = std::min(n, kRate - pos_);
        std::copy(block_.begin() + static_cast<std::ptrdiff_t>(pos_),
                  block_.begin() + static_cast<std::ptrdiff_t>(pos_ + take), out);
        pos_ += take;
        out += take;
        n -= take;
    }
}

std::uint16_t Shake128Stream::nextUint16() {
    std::uint8_t b[2];
    read(b, 2);
    return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

}  // namespace clash::codec
