/*
 * Checks Shadowsocks AEAD encryption against fixed bytes, then with split, damaged and forged
 * input. A stream is a salt followed by chunks, each a sealed two-byte length and a sealed
 * payload; the password's key and the salt together give the subkey that seals them. The stream
 * tests build their input from a fixed salt, and a decoder fed with it has to return the plain
 * bytes or report corruption. UDP packets go through separate one-shot functions and are checked
 * last.
 */
#include "codec/shadowsocks.h"
#include "hex.h"

#include <gtest/gtest.h>

#include <numeric>

using namespace clash::codec;

namespace {

// Counts up from 0, which keeps the sealed bytes the same in each run.
std::vector<std::uint8_t> countingSalt(std::size_t n) {
    std::vector<std::uint8_t> salt(n);
    std::iota(salt.begin(), salt.end(), 0);
    return salt;
}

// Returns the stream as it goes over the wire, with the salt in clear at the front, since the
// decoder needs it before it can open anything. The buffer is first sized with sealedSize() and
// then cut to what seal() wrote.
std::vector<std::uint8_t> sealStream(SsCipher cipher, const std::vector<std::uint8_t>& key,
                                     const std::vector<std::uint8_t>& salt,
                                     const std::vector<std::uint8_t>& plain) {
    SsStreamEncryptor enc(cipher, key, salt);
    std::vector<std::uint8_t> out(salt.begin(), salt.end());
    out.resize(salt.size() + SsStreamEncryptor::sealedSize(plain.size()));
    const auto n = enc.seal(plain.data(), plain.size(), out.data() + salt.size());
    out.resize(salt.size() + n);
    return out;
}

}  // namespace

// Case does not matter and aliases lead to the same cipher, but the name must otherwise match
// exactly: a trailing space is enough to refuse it.
TEST(ShadowsocksCipher, NamesAndAliases) {
    struct Row {
        const char* name;
        std::optional<SsCipher> want;
    } rows[] = {
        {"aes-128-gcm", SsCipher::Aes128Gcm},
        {"AES-256-GCM", SsCipher::Aes256Gcm},
        {"chacha20-ietf-poly1305", SsCipher::Chacha20Poly1305},
        {"chacha20-poly1305", SsCipher::Chacha20Poly1305},
        {"AEAD_AES_128_GCM", SsCipher::Aes128Gcm},
        {"rc4-md5", std::nullopt},
        {"aes-128-cfb", std::nullopt},
        {"", std::nullopt},
        {"aes-128-gcm ", std::nullopt},
    };
    for (const auto& r : rows)
        EXPECT_EQ(parseSsCipher(r.name), r.want) << r.name;
}

// MD5 gives 16 bytes a round, and the second round hashes the first digest followed by the
// password. The 32-byte key therefore begins with the 16-byte one.
TEST(ShadowsocksKeys, PasswordKeyMatchesMd5Chain) {
    EXPECT_EQ(toHex(ssDeriveKey("password", 16)), "5f933566e6a228758725650790720349");
    EXPECT_EQ(toHex(ssDeriveKey("password", 32)),
              "5f933566e6a2287587256507907203492b95990a9151374abd8ff8c5a7a0fe08");
}

TEST(ShadowsocksKeys, SubkeyIsHkdfSha1WithSsSubkeyInfo) {
    std::vector<std::uint8_t> sub(16);
    ssDeriveSubkey(ssDeriveKey("password", 16), countingSalt(16), sub);
    EXPECT_EQ(toHex(sub), "ed2a618d9490d1701de885d82aa80616");
    // The size of sub sets how many bytes are derived, so it has to grow before the second call.
    sub.resize(32);
    ssDeriveSubkey(ssDeriveKey("password", 32), countingSalt(32), sub);
    EXPECT_EQ(toHex(sub), "ee187aed3f87574907a39db98606f60a526114831288097cac66054b33a9464f");
}

// Vectors computed independently (Python's cryptography package) for password "password",
// salt 00 01 02 ..., plaintext "hello".
TEST(ShadowsocksStream, SealMatchesKnownBytes) {
    struct Row {
        SsCipher cipher;
        const char* hex;
    } rows[] = {
        {SsCipher::Aes128Gcm,
         "000102030405060708090a0b0c0d0e0f5c2b27a26ad0cdf9cd7aa4f3c851b134b4b9947477b58a2f87d1affe8"
         "4b78de9"
         "24b5f222d5ec8c"},
        {SsCipher::Aes256Gcm,
         "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f7ea089e1d8874f484867a34f5"
         "b6480"
         "78a7379d45b3194573671c53431294750d0362127bcf8679"},
        {SsCipher::Chacha20Poly1305,
         "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1fad4d5c2599d42f6d9b26804b8"
         "2a3b9"
         "6dc584e8adc7498c0ff41f578989fe0c5ded753038d91134"},
    };
    for (const auto& r : rows) {
        const auto key = ssDeriveKey("password", ssKeySize(r.cipher));
        // The salt is as long as the key, 16 or 32 bytes depending on the cipher.
        const auto sealed =
            sealStream(r.cipher, key, countingSalt(ssKeySize(r.cipher)), bytesOf("hello"));
        EXPECT_EQ(toHex(sealed), r.hex) << ssCipherName(r.cipher);

        // Decodes the fixed bytes and not the sealed result, so a mistake shared by both
        // directions cannot hide.
        SsStreamDecoder dec(r.cipher, key);
        std::vector<std::uint8_t> plain;
        EXPECT_TRUE(dec.feed(fromHex(r.hex), plain));
        EXPECT_EQ(plain, bytesOf("hello"));
        EXPECT_TRUE(dec.atBoundary());
    }
}

TEST(ShadowsocksStream, DecodesAcrossEverySplit) {
    const auto cipher = SsCipher::Chacha20Poly1305;
    const auto key = ssDeriveKey("split", 32);
    std::vector<std::uint8_t> plain(40000);
    // The 40000 bytes split into 16383 + 16383 + 7234. The pattern starts these chunks with
    // different bytes (0, 249 and 242), so a lost or swapped chunk would show.
    for (std::size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<std::uint8_t>(i * 7);
    const auto sealed = sealStream(cipher, key, countingSalt(32), plain);
    // Three chunks: 0x3FFF + 0x3FFF + the rest.
    EXPECT_EQ(sealed.size(), 32 + plain.size() + 3 * kSsChunkOverhead);
    // The cuts fall around the points where one part ends and the next begins: in the salt, at its
    // end (32), after the sealed length (32 + 2 + 16 = 50), between the first payload and its tag
    // (50 + 16383 = 16433), and one byte before the end.
    for (std::size_t cut : {std::size_t{1}, std::size_t{31}, std::size_t{32}, std::size_t{33},
                            std::size_t{50}, std::size_t{16433}, sealed.size() - 1}) {
        SsStreamDecoder dec(cipher, key);
        std::vector<std::uint8_t> out;
        // An unfinished stream is not a corrupt one, so the first part must be accepted as well.
        ASSERT_TRUE(dec.feed({sealed.data(), cut}, out));
        ASSERT_TRUE(dec.feed({sealed.data() + cut, sealed.size() - cut}, out));
        EXPECT_EQ(out, plain) << "cut at " << cut;
    }
    // Byte by byte.
    SsStreamDecoder dec(cipher, key);
    std::vector<std::uint8_t> out;
    // Each span covers a loop variable that is gone after the call, so the decoder must copy what
    // it needs later.
    for (auto b : sealed)
        ASSERT_TRUE(dec.feed({&b, 1}, out));
    EXPECT_EQ(out, plain);
}

// Flips the lowest bit of each byte in turn, the salt included: a changed salt gives another
// subkey, so the first tag no longer fits. Plain text may come out only after its tag has been
// verified, which is why out has to stay empty even when the damage is in the payload.
TEST(ShadowsocksStream, AnyFlippedBitAfterTheSaltIsCorrupt) {
    const auto cipher = SsCipher::Aes128Gcm;
    const auto key = ssDeriveKey("flip", 16);
    const auto sealed = sealStream(cipher, key, countingSalt(16), bytesOf("some payload"));
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        auto bad = sealed;
        bad[i] ^= 0x01;
        SsStreamDecoder dec(cipher, key);
        std::vector<std::uint8_t> out;
        EXPECT_FALSE(dec.feed(bad, out)) << "byte " << i;
        EXPECT_TRUE(out.empty()) << "byte " << i;
        // Stays failed.
        EXPECT_FALSE(dec.feed(sealed, out));
    }
}

// Nothing in the stream states the password; a wrong one shows only because the first tag does not
// verify.
TEST(ShadowsocksStream, WrongPasswordIsCorrupt) {
    const auto sealed =
        sealStream(SsCipher::Aes256Gcm, ssDeriveKey("right", 32), countingSalt(32), bytesOf("x"));
    SsStreamDecoder dec(SsCipher::Aes256Gcm, ssDeriveKey("wrong", 32));
    std::vector<std::uint8_t> out;
    EXPECT_FALSE(dec.feed(sealed, out));
}

// Valid lengths run from 1 to 0x3FFF. These are sealed by hand with the right subkey, so the range
// is what must get them refused. No payload follows, so a decoder that accepted the length would
// wait for more and return true.
TEST(ShadowsocksStream, LengthsOutsideTheLimitAreCorrupt) {
    const auto cipher = SsCipher::Aes128Gcm;
    const auto key = ssDeriveKey("limits", 16);
    const auto salt = countingSalt(16);
    for (std::uint16_t len : {std::uint16_t{0}, std::uint16_t{0x4000}, std::uint16_t{0xFFFF}}) {
        std::vector<std::uint8_t> sub(16);
        ssDeriveSubkey(key, salt, sub);
        SsAead aead(cipher, sub, true);
        std::vector<std::uint8_t> wire(salt);
        // The high byte goes first, so 0x4000 becomes 40 00.
        const std::uint8_t lenBytes[2] = {static_cast<std::uint8_t>(len >> 8),
                                          static_cast<std::uint8_t>(len)};
        wire.resize(16 + 2 + kSsTagSize);
        aead.seal(lenBytes, 2, wire.data() + 16, wire.data() + 18);
        SsStreamDecoder dec(cipher, key);
        std::vector<std::uint8_t> out;
        EXPECT_FALSE(dec.feed(wire, out)) << len;
    }
}

// The sealing function takes no salt, so packets are checked by opening them again and not against
// fixed bytes.
TEST(ShadowsocksUdp, RoundTripAndRejection) {
    for (auto cipher : {SsCipher::Aes128Gcm, SsCipher::Aes256Gcm, SsCipher::Chacha20Poly1305}) {
        const auto key = ssDeriveKey("udp", ssKeySize(cipher));
        const auto plain = bytesOf("\x01\x7f\x00\x00\x01\x00\x35payload");
        std::vector<std::uint8_t> packet(plain.size() + ssPacketOverhead(cipher));
        ASSERT_EQ(ssSealPacket(cipher, key, plain, packet.data()), packet.size());

        // Each attempt opens its own copy, so none depends on what an earlier one did to the
        // buffer.
        auto copy = packet;
        const auto opened = ssOpenPacket(cipher, key, copy);
        ASSERT_TRUE(opened);
        EXPECT_EQ(std::vector<std::uint8_t>(opened->begin(), opened->end()), plain);

        auto tampered = packet;
        // The last byte belongs to the tag, so the ciphertext itself is intact here.
        tampered.back() ^= 0x80;
        EXPECT_FALSE(ssOpenPacket(cipher, key, tampered));
        auto wrongKey = packet;
        EXPECT_FALSE(ssOpenPacket(cipher, ssDeriveKey("other", ssKeySize(cipher)), wrongKey));
        // One byte less than the overhead cannot hold both salt and tag.
        std::vector<std::uint8_t> tooShort(ssPacketOverhead(cipher) - 1);
        EXPECT_FALSE(ssOpenPacket(cipher, key, tooShort));
        // An empty payload is a valid packet.
        std::vector<std::uint8_t> empty(ssPacketOverhead(cipher));
        ssSealPacket(cipher, key, {}, empty.data());
        const auto e = ssOpenPacket(cipher, key, empty);
        // A packet that opens to nothing must differ from a refused one, so the optional is
        // checked before its content.
        ASSERT_TRUE(e);
        EXPECT_TRUE(e->empty());
    }
}
