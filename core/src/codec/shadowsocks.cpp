#include "codec/shadowsocks.h"

#include "codec/random.h"

#include <openssl/kdf.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace clash::codec {

namespace {

AeadAlgorithm aeadOf(SsCipher cipher) {
    switch (cipher) {
        case SsCipher::Aes128Gcm:
            return AeadAlgorithm::Aes128Gcm;
        case SsCipher::Aes256Gcm:
            return AeadAlgorithm::Aes256Gcm;
        case SsCipher::Chacha20Poly1305:
            return AeadAlgorithm::Chacha20Poly1305;
    }
    return AeadAlgorithm::Aes128Gcm;
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

std::optional<SsCipher> parseSsCipher(std::string_view name) {
    const std::string n = lower(name);
    if (n == "aes-128-gcm" || n == "aead_aes_128_gcm")
        return SsCipher::Aes128Gcm;
    if (n == "aes-256-gcm" || n == "aead_aes_256_gcm")
        return SsCipher::Aes256Gcm;
    if (n == "chacha20-ietf-poly1305" || n == "chacha20-poly1305" || n == "aead_chacha20_poly1305")
        return SsCipher::Chacha20Poly1305;
    return std::nullopt;
}

// Each name returned here is also accepted by parseSsCipher, so a cipher survives the trip to text
// and back.
std::string_view ssCipherName(SsCipher cipher) {
    switch (cipher) {
        case SsCipher::Aes128Gcm:
            return "aes-128-gcm";
        case SsCipher::Aes256Gcm:
            return "aes-256-gcm";
        case SsCipher::Chacha20Poly1305:
            return "chacha20-ietf-poly1305";
    }
    return {};
}

std::size_t ssKeySize(SsCipher cipher) {
    // The largest result, 32, equals kSsMaxSaltSize, which sizes the stack buffers for subkeys
    // below.
    return cipher == SsCipher::Aes128Gcm ? 16 : 32;
}

std::vector<std::uint8_t> ssDeriveKey(std::string_view password, std::size_t keySize) {
    std::vector<std::uint8_t> key;
    key.reserve(keySize + 16);
    std::vector<std::uint8_t> block;
    unsigned char digest[EVP_MAX_MD_SIZE];
    while (key.size() < keySize) {
        // The first block is the password alone; later ones put the previous 16-byte digest in
        // front. A 32-byte key is thus D1 = MD5(password) followed by D2 = MD5(D1 + password).
        block.assign(digest, digest + (key.empty() ? 0 : 16));
        block.insert(block.end(), password.begin(), password.end());
        unsigned int len = 0;
        if (EVP_Digest(block.data(), block.size(), digest, &len, EVP_md5(), nullptr) != 1)
            throw std::runtime_error("MD5 is not available");
        key.insert(key.end(), digest, digest + len);
    }
    // Cuts the surplus when keySize is not a multiple of 16: for 24, two digests give 32 bytes and
    // the last 8 are dropped.
    key.resize(keySize);
    return key;
}

void ssDeriveSubkey(std::span<const std::uint8_t> masterKey, std::span<const std::uint8_t> salt,
                    std::span<std::uint8_t> subkey) {
    // An array of characters rather than a string literal, so that sizeof gives 9 without a
    // trailing NUL; an extra byte would change every subkey.
    static constexpr unsigned char kInfo[] = {'s', 's', '-', 's', 'u', 'b', 'k', 'e', 'y'};
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    std::size_t outLen = subkey.size();
    // The chain stops at the first call that fails, leaving one place to free the context before
    // the throw. Freeing accepts null, so a failed allocation takes the same path.
    const bool ok =
        pctx != nullptr && EVP_PKEY_derive_init(pctx) > 0 &&
        EVP_PKEY_CTX_set_hkdf_md(pctx, EVP_sha1()) > 0 &&
        EVP_PKEY_CTX_set1_hkdf_salt(pctx, salt.data(), static_cast<int>(salt.size())) > 0 &&
        EVP_PKEY_CTX_set1_hkdf_key(pctx, masterKey.data(), static_cast<int>(masterKey.size())) >
            0 &&
        EVP_PKEY_CTX_add1_hkdf_info(pctx, kInfo, sizeof kInfo) > 0 &&
        EVP_PKEY_derive(pctx, subkey.data(), &outLen) > 0 && outLen == subkey.size();
    EVP_PKEY_CTX_free(pctx);
    if (!ok)
        throw std::runtime_error("HKDF-SHA1 is not available");
}

void ssRandomBytes(std::span<std::uint8_t> out) {
    randomBytes(out);
}

// ---- SsAead ----

SsAead::SsAead(SsCipher cipher, std::span<const std::uint8_t> key, bool encrypt)
    : key_(aeadOf(cipher), key, encrypt) {}

void SsAead::incrementNonce() {
    // The lowest byte comes first, and the loop goes on only while a byte wraps to 0: FF 01 00
    // becomes 00 02 00.
    for (auto& b : nonce_) {
        if (++b != 0)
            break;
    }
}

void SsAead::seal(const std::uint8_t* in, std::size_t len, std::uint8_t* out, std::uint8_t* tag) {
    key_.seal(nonce_, {}, in, len, out, tag);
    incrementNonce();
}

bool SsAead::open(const std::uint8_t* in, std::size_t len, const std::uint8_t* tag,
                  std::uint8_t* out) {
    const bool ok = key_.open(nonce_, {}, in, len, tag, out);
    incrementNonce();
    return ok;
}

// ---- stream ----

SsStreamEncryptor::SsStreamEncryptor(SsCipher cipher, std::span<const std::uint8_t> masterKey,
                                     std::span<const std::uint8_t> salt)
    : saltSize_(ssKeySize(cipher)) {
    // Salt and master key both have the cipher's key size; checking this first also keeps the copy
    // within salt_.
    if (salt.size() != saltSize_ || masterKey.size() != saltSize_)
        throw std::invalid_argument("salt or key of the wrong size");
    std::memcpy(salt_, salt.data(), saltSize_);
    std::uint8_t subkey[kSsMaxSaltSize];
    ssDeriveSubkey(masterKey, salt, {subkey, saltSize_});
    aead_ = SsAead(cipher, {subkey, saltSize_}, true);
}

SsStreamEncryptor::SsStreamEncryptor(SsCipher cipher, std::span<const std::uint8_t> masterKey)
    : SsStreamEncryptor(cipher, masterKey, [&] {
          // The temporary vector lives until the delegated constructor returns, so the span made
          // from it stays valid there.
          std::vector<std::uint8_t> salt(ssKeySize(cipher));
          ssRandomBytes(salt);
          return salt;
      }()) {}

std::size_t SsStreamEncryptor::sealedSize(std::size_t n) {
    // The division rounds up to whole chunks. For 20000 bytes it gives 36382 / 16383 = 2 chunks,
    // so 20000 + 2 * 34 = 20068 bytes; 0 bytes give 0.
    return n + (n + kSsMaxPayload - 1) / kSsMaxPayload * kSsChunkOverhead;
}

std::size_t SsStreamEncryptor::seal(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    std::uint8_t* const start = out;
    while (n > 0) {
        const std::size_t len = std::min(n, kSsMaxPayload);
        // The length goes out high byte first. Sealing 20000 bytes gives chunks of 16383 (3F FF)
        // and 3617 (0E 21).
        const std::uint8_t lenBytes[2] = {static_cast<std::uint8_t>(len >> 8),
                                          static_cast<std::uint8_t>(len & 0xFF)};
        // Each chunk uses two nonces, one for the length and the next for the payload. This write
        // also runs ahead of the payload still to be read, which is why in and out must not
        // overlap.
        aead_.seal(lenBytes, 2, out, out + 2);
        out += 2 + kSsTagSize;
        aead_.seal(in, len, out, out + len);
        out += len + kSsTagSize;
        in += len;
        n -= len;
    }
    return static_cast<std::size_t>(out - start);
}

SsStreamDecryptor::SsStreamDecryptor(SsCipher cipher, std::span<const std::uint8_t> masterKey)
    : cipher_(cipher), masterKey_(masterKey.begin(), masterKey.end()) {
    if (masterKey.size() != ssKeySize(cipher))
        throw std::invalid_argument("key of the wrong size");
}

std::size_t SsStreamDecryptor::needed() const {
    switch (stage_) {
        case Stage::Salt:
            return ssKeySize(cipher_);
        case Stage::Length:
            return 2 + kSsTagSize;
        case Stage::Payload:
            return payloadSize_ + kSsTagSize;
    }
    return 0;
}

SsStreamDecryptor::Result SsStreamDecryptor::step(const std::uint8_t* in, std::uint8_t* out) {
    switch (stage_) {
        case Stage::Salt: {
            const std::size_t size = ssKeySize(cipher_);
            std::uint8_t subkey[kSsMaxSaltSize];
            // The first bytes of the stream are the peer's salt; the decrypting context and its
            // zero nonce start from here.
            ssDeriveSubkey(masterKey_, {in, size}, {subkey, size});
            aead_ = SsAead(cipher_, {subkey, size}, false);
            stage_ = Stage::Length;
            return Result::Ok;
        }
        case Stage::Length: {
            std::uint8_t len[2];
            if (!aead_.open(in, 2, in + 2, len))
                return Result::Corrupt;
            // High byte first, as seal writes it: 0E 21 gives 14 * 256 + 33 = 3617.
            payloadSize_ = (std::size_t{len[0]} << 8) | len[1];
            // The top two bits are reserved, and an empty chunk is never sent.
            if (payloadSize_ == 0 || payloadSize_ > kSsMaxPayload)
                return Result::Corrupt;
            stage_ = Stage::Payload;
            return Result::Ok;
        }
        case Stage::Payload:
            if (!aead_.open(in, payloadSize_, in + payloadSize_, out))
                return Result::Corrupt;
            // Back to waiting for a length: after the salt, the two chunk stages alternate until
            // the stream ends.
            stage_ = Stage::Length;
            return Result::Ok;
    }
    return Result::Corrupt;
}

bool SsStreamDecoder::feed(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& plain) {
    if (failed_)
        return false;
    pending_.insert(pending_.end(), in.begin(), in.end());
    std::size_t pos = 0;
    // needed() is asked again on each round because every step changes the stage. An incomplete
    // tail stays in pending_ for the next call.
    while (pending_.size() - pos >= decryptor_.needed()) {
        // Size and stage must be read before step(), which moves on to the next stage.
        const std::size_t need = decryptor_.needed();
        const bool payload = decryptor_.stage() == SsStreamDecryptor::Stage::Payload;
        const std::size_t produced = payload ? decryptor_.payloadSize() : 0;
        const std::size_t at = plain.size();
        plain.resize(at + produced);
        if (decryptor_.step(pending_.data() + pos, plain.data() + at) !=
            SsStreamDecryptor::Result::Ok) {
            // Removes the unverified bytes of this chunk; plaintext from earlier chunks stays in
            // plain.
            plain.resize(at);
            failed_ = true;
            pending_.clear();
            return false;
        }
        pos += need;
    }
    // Used input is erased once after the loop, so the remaining bytes are not shifted at every
    // step.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
    return true;
}

// ---- UDP ----

std::size_t ssPacketOverhead(SsCipher cipher) {
    return ssKeySize(cipher) + kSsTagSize;
}

std::size_t ssSealPacket(SsCipher cipher, std::span<const std::uint8_t> masterKey,
                         std::span<const std::uint8_t> plaintext, std::uint8_t* out) {
    const std::size_t saltSize = ssKeySize(cipher);
    // The salt is written straight to the front of the packet and then read back from there to
    // derive the subkey. Since it is new for each packet, the nonce can start at zero every time.
    ssRandomBytes({out, saltSize});
    std::uint8_t subkey[kSsMaxSaltSize];
    ssDeriveSubkey(masterKey, {out, saltSize}, {subkey, saltSize});
    SsAead aead(cipher, {subkey, saltSize}, true);
    aead.seal(plaintext.data(), plaintext.size(), out + saltSize,
              out + saltSize + plaintext.size());
    // With Aes128Gcm, 100 bytes of plaintext make 16 + 100 + 16 = 132 bytes.
    return saltSize + plaintext.size() + kSsTagSize;
}

std::optional<std::span<std::uint8_t>> ssOpenPacket(SsCipher cipher,
                                                    std::span<const std::uint8_t> masterKey,
                                                    std::span<std::uint8_t> packet) {
    const std::size_t saltSize = ssKeySize(cipher);
    // Without this check the unsigned subtraction for len would wrap around. A packet of exactly
    // this size carries empty plaintext and is still verified.
    if (packet.size() < saltSize + kSsTagSize)
        return std::nullopt;
    std::uint8_t subkey[kSsMaxSaltSize];
    ssDeriveSubkey(masterKey, packet.first(saltSize), {subkey, saltSize});
    SsAead aead(cipher, {subkey, saltSize}, false);
    const std::size_t len = packet.size() - saltSize - kSsTagSize;
    std::uint8_t* body = packet.data() + saltSize;
    // Decryption overwrites the body, so the packet's content is lost even when the tag does not
    // match.
    if (!aead.open(body, len, body + len, body))
        return std::nullopt;
    return std::span<std::uint8_t>(body, len);
}

}  // namespace clash::codec
