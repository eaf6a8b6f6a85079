// Shadowsocks AEAD framing: key derivation, the chunked TCP stream and the UDP packet form.
// Pure byte work over OpenSSL's AEAD ciphers; no I/O.
#pragma once

#include "codec/aead.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace clash::codec {

enum class SsCipher { Aes128Gcm, Aes256Gcm, Chacha20Poly1305 };

// Accepts the names profiles use ("aes-128-gcm", "chacha20-ietf-poly1305", ...), any case.
std::optional<SsCipher> parseSsCipher(std::string_view name);
std::string_view ssCipherName(SsCipher cipher);
std::size_t ssKeySize(SsCipher cipher);  // also the salt size

inline constexpr std::size_t kSsTagSize = kAeadTagSize;
inline constexpr std::size_t kSsNonceSize = kAeadNonceSize;
inline constexpr std::size_t kSsMaxPayload = 0x3FFF;
inline constexpr std::size_t kSsMaxSaltSize = 32;
// One sealed chunk: [length + tag][payload + tag].
inline constexpr std::size_t kSsChunkOverhead = 2 + 2 * kSsTagSize;

// The master key from a password, the way every Shadowsocks implementation does it:
// MD5 chained as in OpenSSL's EVP_BytesToKey without salt, one iteration.
std::vector<std::uint8_t> ssDeriveKey(std::string_view password, std::size_t keySize);
// The per-session key: HKDF-SHA1(master, salt, info "ss-subkey").
void ssDeriveSubkey(std::span<const std::uint8_t> masterKey, std::span<const std::uint8_t> salt,
                    std::span<std::uint8_t> subkey);

// One AEAD key with the little-endian nonce counter that Shadowsocks increments after every
// seal/open. Move-only.
class SsAead {
public:
    SsAead() = default;
    SsAead(SsCipher cipher, std::span<const std::uint8_t> key, bool encrypt);

    bool valid() const { return key_.valid(); }
    // Encrypts `len` bytes from `in` to `out` (may be the same pointer) and writes the tag.
    void seal(const std::uint8_t* in, std::size_t len, std::uint8_t* out, std::uint8_t* tag);
    // Decrypts and checks the tag; false when the data or the tag is not authentic.
    bool open(const std::uint8_t* in, std::size_t len, const std::uint8_t* tag, std::uint8_t* out);

private:
    void incrementNonce();

    AeadKey key_;
    std::uint8_t nonce_[kSsNonceSize] = {};
};

// Fills `out` with random bytes from OpenSSL's generator.
void ssRandomBytes(std::span<std::uint8_t> out);

// The sending half of a TCP stream. The salt goes out first (sealSalt), then sealed chunks.
class SsStreamEncryptor {
public:
    SsStreamEncryptor(SsCipher cipher, std::span<const std::uint8_t> masterKey,
                      std::span<const std::uint8_t> salt);
    // A fresh random salt.
    SsStreamEncryptor(SsCipher cipher, std::span<const std::uint8_t> masterKey);

    std::span<const std::uint8_t> salt() const { return {salt_, saltSize_}; }
    // Bytes that sealing `n` plaintext bytes produces.
    static std::size_t sealedSize(std::size_t n);
    // Seals `n` bytes into `out` (room for sealedSize(n), no overlap with `in`); returns bytes
    // written. Splits into chunks of at most kSsMaxPayload.
    std::size_t seal(const std::uint8_t* in, std::size_t n, std::uint8_t* out);

private:
    SsAead aead_;
    std::uint8_t salt_[kSsMaxSaltSize] = {};
    std::size_t saltSize_ = 0;
};

// The receiving half of a TCP stream as a step machine, so that the caller decides where the
// ciphertext lives and where the plaintext goes (in place or straight into a caller's buffer).
// Each step needs exactly needed() bytes: the salt, a sealed length, or a sealed payload.
class SsStreamDecryptor {
public:
    enum class Stage { Salt, Length, Payload };
    enum class Result { Ok, Corrupt };

    SsStreamDecryptor(SsCipher cipher, std::span<const std::uint8_t> masterKey);

    Stage stage() const { return stage_; }
    std::size_t needed() const;
    // Plaintext bytes the pending payload step yields (only meaningful in Stage::Payload).
    std::size_t payloadSize() const { return payloadSize_; }
    // Consumes needed() bytes from `in`. In Stage::Payload writes payloadSize() bytes to `out`
    // (which may equal `in`); otherwise `out` is unused.
    Result step(const std::uint8_t* in, std::uint8_t* out);

private:
    SsCipher cipher_;
    std::vector<std::uint8_t> masterKey_;
    SsAead aead_;
    Stage stage_ = Stage::Salt;
    std::size_t payloadSize_ = 0;
};

// A buffering convenience over SsStreamDecryptor for arbitrary splits of the input (tests,
// fuzzing, control paths). Fails for good after the first corrupt step.
class SsStreamDecoder {
public:
    SsStreamDecoder(SsCipher cipher, std::span<const std::uint8_t> masterKey)
        : decryptor_(cipher, masterKey) {}
    // Appends the plaintext decoded so far to `plain`; false once the stream is corrupt.
    bool feed(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& plain);
    // True between chunks (nothing half-received).
    bool atBoundary() const {
        return pending_.empty() && decryptor_.stage() == SsStreamDecryptor::Stage::Length;
    }

private:
    SsStreamDecryptor decryptor_;
    std::vector<std::uint8_t> pending_;
    bool failed_ = false;
};

// UDP: salt + seal(plaintext) + tag, a fresh salt per packet and a zero nonce.
std::size_t ssPacketOverhead(SsCipher cipher);
// Seals into `out` (room for plaintext.size() + ssPacketOverhead); returns bytes written.
std::size_t ssSealPacket(SsCipher cipher, std::span<const std::uint8_t> masterKey,
                         std::span<const std::uint8_t> plaintext, std::uint8_t* out);
// Opens a packet in place; returns the plaintext (inside `packet`) or nothing when not authentic.
std::optional<std::span<std::uint8_t>> ssOpenPacket(SsCipher cipher,
                                                    std::span<const std::uint8_t> masterKey,
                                                    std::span<std::uint8_t> packet);

}  // namespace clash::codec
