// Salted slow password hashes (PBKDF2-HMAC-SHA256) and random credentials.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::devservice {

inline constexpr int minPasswordIterations = 100'000;
inline constexpr std::size_t passwordSaltBytes = 16;

// "pbkdf2-sha256$<iterations>$<salt hex>$<derived key hex>" with a fresh random salt.
// Throws std::invalid_argument for fewer than minPasswordIterations rounds.
std::string hashPassword(std::string_view password, int iterations);

// True only when `stored` is a well-formed hash of `password`; malformed input gives false.
bool verifyPassword(std::string_view password, std::string_view stored);

// `bytes` random bytes from OpenSSL's generator, as lower-case hex.
std::string randomHex(std::size_t bytes);

// A random (version 4) UUID in its usual text form.
std::string randomUuid();

// SHA-256 of `data` as lower-case hex; credentials are stored only in this form.
std::string sha256Hex(std::string_view data);

}  // namespace orvane::devservice
