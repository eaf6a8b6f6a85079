// One AEAD key (AES-GCM or ChaCha20-Poly1305, 12-byte nonces, 16-byte tags) over OpenSSL, with
// the nonce given per operation: Shadowsocks counts it little-endian, VMess builds it from a
// chunk counter and the body IV. Pure byte work; no I/O.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace clash::codec {

enum class AeadAlgorithm { Aes128Gcm, Aes256Gcm, Chacha20Poly1305 };

inline constexpr std::size_t kAeadTagSize = 16;
inline constexpr std::size_t kAeadNonceSize = 12;

std::size_t aeadKeySize(AeadAlgorithm algorithm);

// Move-only; wraps one EVP_CIPHER_CTX that is reused for every operation.
class AeadKey {
public:
    AeadKey() = default;
    // Throws std::runtime_error when OpenSSL cannot set the cipher up.
    AeadKey(AeadAlgorithm algorithm, std::span<const std::uint8_t> key, bool encrypt);
    ~AeadKey();
    AeadKey(AeadKey&& other) noexcept;
    AeadKey& operator=(AeadKey&& other) noexcept;
    AeadKey(const AeadKey&) = delete;
    AeadKey& operator=(const AeadKey&) = delete;

    bool valid() const { return ctx_ != nullptr; }
    // Encrypts `len` bytes from `in` to `out` (may be the same pointer) and writes the tag;
    // `aad` is authenticated, not encrypted.
    void seal(const std::uint8_t* nonce, std::span<const std::uint8_t> aad, const std::uint8_t* in,
              std::size_t len, std::uint8_t* out, std::uint8_t* tag);
    // Decrypts and checks the tag; false when the data or the tag is not authentic.
    bool open(const std::uint8_t* nonce, std::span<const std::uint8_t> aad, const std::uint8_t* in,
              std::size_t len, const std::uint8_t* tag, std::uint8_t* out);

private:
    EVP_CIPHER_CTX* ctx_ = nullptr;
};

}  // namespace clash::codec
