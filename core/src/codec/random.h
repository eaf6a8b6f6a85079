// Random bytes for the unpredictable fields of the framings (keys, salts, padding, masks, picks),
// from OpenSSL's generator. Throws std::runtime_error if the generator fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace clash::codec {

void randomBytes(std::span<std::uint8_t> out);
std::uint32_t randomWord();
// A random index below `n` (0 when n is 0).
std::size_t randomIndex(std::size_t n);

}  // namespace clash::codec
