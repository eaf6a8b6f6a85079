/*
 * Turns passwords into self-describing text hashes, checks passwords against them, and makes
 * random identifiers and digests with OpenSSL. hashPassword and verifyPassword share derive, so
 * the same password, salt and iteration count give the same key on both sides. Each hash carries
 * its own salt and count, which is all that verification needs besides the password. Failures
 * inside OpenSSL throw, while malformed stored text just fails to verify.
 */
#include "password_hash.hpp"

#include <array>
#include <charconv>
#include <stdexcept>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace orvane::devservice {
namespace {

constexpr std::string_view scheme = "pbkdf2-sha256";
constexpr std::size_t derivedKeyBytes = 32;
// Bounds the work for new hashes and also for the count read from a stored hash, since the
// derivation time grows with it.
constexpr int maxIterations = 10'000'000;

std::string toHex(const unsigned char* data, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0f]);
    }
    return out;
}

// Accepts only what toHex writes: "af" gives the byte 175, while "AF" or an odd number of digits
// is refused. Empty text succeeds with no bytes, so callers check the size themselves. After a
// failure `out` may hold the bytes decoded so far.
bool fromHex(std::string_view hex, std::vector<unsigned char>& out) {
    if (hex.size() % 2 != 0)
        return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    out.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = nibble(hex[i]);
        const int lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(static_cast<unsigned char>(hi << 4 | lo));
    }
    return true;
}

void fillRandom(unsigned char* data, std::size_t size) {
    // RAND_bytes reports success only with 1. Any other result throws, so a salt or token is never
    // built from an unfilled buffer.
    if (RAND_bytes(data, static_cast<int>(size)) != 1)
        throw std::runtime_error("the random generator failed");
}

std::array<unsigned char, derivedKeyBytes> derive(std::string_view password,
                                                  const unsigned char* salt, std::size_t saltSize,
                                                  int iterations) {
    std::array<unsigned char, derivedKeyBytes> key{};
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt,
                          static_cast<int>(saltSize), iterations, EVP_sha256(),
                          static_cast<int>(key.size()), key.data()) != 1)
        throw std::runtime_error("PBKDF2 failed");
    return key;
}

}  // namespace

std::string hashPassword(std::string_view password, int iterations) {
    if (iterations < minPasswordIterations || iterations > maxIterations)
        throw std::invalid_argument("password hash iterations out of range");
    std::array<unsigned char, passwordSaltBytes> salt{};
    fillRandom(salt.data(), salt.size());
    const auto key = derive(password, salt.data(), salt.size(), iterations);
    return std::string(scheme) + "$" + std::to_string(iterations) + "$" +
           toHex(salt.data(), salt.size()) + "$" + toHex(key.data(), key.size());
}

bool verifyPassword(std::string_view password, std::string_view stored) {
    // scheme$iterations$salt$key
    std::array<std::string_view, 4> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::size_t end = stored.find('$', start);
        // A separator has to be found for the first three parts and must be missing for the last.
        // Text with two or four '$' signs is therefore refused.
        if ((end == std::string_view::npos) != (i == parts.size() - 1))
            return false;
        parts[i] = stored.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end + 1;
    }
    if (parts[0] != scheme)
        return false;
    int iterations = 0;
    const auto [ptr, ec] =
        std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), iterations);
    // The whole field must be a number within the same limits that hashPassword enforces.
    if (ec != std::errc() || ptr != parts[1].data() + parts[1].size() ||
        iterations < minPasswordIterations || iterations > maxIterations)
        return false;
    std::vector<unsigned char> salt;
    std::vector<unsigned char> expected;
    // The salt may be longer than passwordSaltBytes but not shorter. The key must have exactly 32
    // bytes, which the comparison below relies on because it reads that many from both buffers.
    if (!fromHex(parts[2], salt) || salt.size() < passwordSaltBytes ||
        !fromHex(parts[3], expected) || expected.size() != derivedKeyBytes)
        return false;
    // Uses the stored iteration count, so existing hashes still verify after new ones are made
    // with a different count.
    const auto key = derive(password, salt.data(), salt.size(), iterations);
    // CRYPTO_memcmp takes the same time wherever the first difference is, so timing does not show
    // how much of the key matched.
    return CRYPTO_memcmp(key.data(), expected.data(), key.size()) == 0;
}

std::string randomHex(std::size_t bytes) {
    std::vector<unsigned char> data(bytes);
    fillRandom(data.data(), data.size());
    return toHex(data.data(), data.size());
}

std::string randomUuid() {
    std::array<unsigned char, 16> b{};
    fillRandom(b.data(), b.size());
    // Keeps the low four bits and sets the high ones: 0xab becomes 0x4b, so the third group starts
    // with 4.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    // Sets the top two bits to 10: 0xff becomes 0xbf, so the fourth group starts with 8, 9, a or
    // b.
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    const std::string hex = toHex(b.data(), b.size());
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20);
}

// Unsalted, so equal input gives equal text and a stored digest can be found by an equality
// search.
std::string sha256Hex(std::string_view data) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return toHex(digest.data(), size);
}

}  // namespace orvane::devservice
