// The Shadowsocks AEAD stream decoder under arbitrary input and arbitrary read splits.
// Byte 0 picks the cipher and the mode:
//   raw mode: the rest is ciphertext from a hostile server; the decoder must fail cleanly.
//   sealed mode: the rest is plaintext that we seal, optionally with one flipped byte, and feed
//   back in pieces; the decoder must return exactly the plaintext, or fail when a byte flipped.
#include "codec/shadowsocks.h"

#include <cstdlib>
#include <cstring>

using namespace clash::codec;

namespace {
const std::vector<std::uint8_t>& key(SsCipher c) {
    static const auto k16 = ssDeriveKey("fuzz", 16);
    static const auto k32 = ssDeriveKey("fuzz", 32);
    return ssKeySize(c) == 16 ? k16 : k32;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3)
        return 0;
    const SsCipher cipher = static_cast<SsCipher>(data[0] % 3);
    const bool sealed = (data[0] & 0x80) != 0;
    const std::size_t split = 1 + data[1] * 67u;  // piece size for feeding
    data += 2;
    size -= 2;

    std::vector<std::uint8_t> wire;
    std::vector<std::uint8_t> plain(data, data + size);
    std::size_t flipAt = SIZE_MAX;
    if (sealed) {
        std::vector<std::uint8_t> salt(ssKeySize(cipher), 0x5A);
        SsStreamEncryptor enc(cipher, key(cipher), salt);
        wire = salt;
        wire.resize(salt.size() + SsStreamEncryptor::sealedSize(plain.size()));
        wire.resize(salt.size() + enc.seal(plain.data(), plain.size(), wire.data() + salt.size()));
        if (!plain.empty() && (plain[0] & 1)) {
            flipAt = salt.size() + plain[0] % (wire.size() - salt.size());
            wire[flipAt] ^= 0x10;
        }
    } else {
        wire = plain;
    }

    SsStreamDecoder dec(cipher, key(cipher));
    std::vector<std::uint8_t> out;
    bool ok = true;
    for (std::size_t at = 0; at < wire.size() && ok; at += split)
        ok = dec.feed({wire.data() + at, std::min(split, wire.size() - at)}, out);

    if (sealed) {
        if (flipAt == SIZE_MAX) {
            if (!ok || out != plain || !dec.atBoundary())
                std::abort();
        } else if (ok && dec.atBoundary() && out == plain) {
            std::abort();  // a flipped byte went unnoticed
        }
    }
    if (out.size() > wire.size())
        std::abort();
    return 0;
}
