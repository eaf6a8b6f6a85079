/*
 * Keeps one OpenSSL cipher context per key and reuses it for each message. The constructor sets
 * the cipher and key once; seal and open then pass only a fresh nonce, feed the additional data
 * and the text through, and produce or check the tag. Both change the same context, so calls on
 * one key must not overlap between threads, and a default-built or moved-from key must not be used
 * for either.
 */
#include "codec/aead.h"

#include <stdexcept>
#include <utility>

namespace clash::codec {

namespace {

const EVP_CIPHER* evpCipher(AeadAlgorithm algorithm) {
    switch (algorithm) {
        case AeadAlgorithm::Aes128Gcm:
            return EVP_aes_128_gcm();
        case AeadAlgorithm::Aes256Gcm:
            return EVP_aes_256_gcm();
        case AeadAlgorithm::Chacha20Poly1305:
            return EVP_chacha20_poly1305();
    }
    return nullptr;
}

}  // namespace

std::size_t aeadKeySize(AeadAlgorithm algorithm) {
    return algorithm == AeadAlgorithm::Aes128Gcm ? 16 : 32;
}

AeadKey::AeadKey(AeadAlgorithm algorithm, std::span<const std::uint8_t> key, bool encrypt) {
    static constexpr std::uint8_t kZeroNonce[kAeadNonceSize] = {};
    ctx_ = EVP_CIPHER_CTX_new();
    // The size is compared first because EVP_CipherInit_ex takes a bare pointer and would read
    // past a short key. The zero nonce only fills the slot until seal or open sets the real one.
    if (key.size() != aeadKeySize(algorithm) || ctx_ == nullptr ||
        EVP_CipherInit_ex(ctx_, evpCipher(algorithm), nullptr, key.data(), kZeroNonce,
                          encrypt ? 1 : 0) != 1) {
        // The destructor does not run for an object whose constructor throws, so the context is
        // released here; freeing null is harmless.
        EVP_CIPHER_CTX_free(ctx_);
        ctx_ = nullptr;
        throw std::runtime_error("cannot set up the AEAD cipher");
    }
}

AeadKey::~AeadKey() {
    EVP_CIPHER_CTX_free(ctx_);
}

AeadKey::AeadKey(AeadKey&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

AeadKey& AeadKey::operator=(AeadKey&& other) noexcept {
    if (this != &other) {
        EVP_CIPHER_CTX_free(ctx_);
        ctx_ = std::exchange(other.ctx_, nullptr);
    }
    return *this;
}

void AeadKey::seal(const std::uint8_t* nonce, std::span<const std::uint8_t> aad,
                   const std::uint8_t* in, std::size_t len, std::uint8_t* out, std::uint8_t* tag) {
    int n = 0;
    int fin = 0;
    int ignored = 0;
    bool ok = EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 1) == 1;
    if (ok && !aad.empty())
        ok = EVP_CipherUpdate(ctx_, nullptr, &ignored, aad.data(), static_cast<int>(aad.size())) ==
             1;
    if (ok && len > 0)
        ok = EVP_CipherUpdate(ctx_, out, &n, in, static_cast<int>(len)) == 1;
    ok = ok && EVP_CipherFinal_ex(ctx_, out + n, &fin) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, tag) == 1;
    if (!ok)
        throw std::runtime_error("AEAD encryption failed");
}

// The text is decrypted into out before Final compares the tag, so when this returns false the
// bytes in out are unauthenticated and the caller must discard them.
bool AeadKey::open(const std::uint8_t* nonce, std::span<const std::uint8_t> aad,
                   const std::uint8_t* in, std::size_t len, const std::uint8_t* tag,
                   std::uint8_t* out) {
    int n = 0;
    int fin = 0;
    int ignored = 0;
    bool ok = EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 0) == 1;
    if (ok && !aad.empty())
        ok = EVP_CipherUpdate(ctx_, nullptr, &ignored, aad.data(), static_cast<int>(aad.size())) ==
             1;
    if (ok && len > 0)
        ok = EVP_CipherUpdate(ctx_, out, &n, in, static_cast<int>(len)) == 1;
    return ok &&
           EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize,
                               const_cast<std::uint8_t*>(tag)) == 1 &&
           EVP_CipherFinal_ex(ctx_, out + n, &fin) == 1;
}

}  // namespace clash::codec
