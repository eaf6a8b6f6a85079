// Network byte order for the framings' length and port fields. Pure byte work; no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace clash::codec {

// The low 16 bits of `v`, most significant byte first.
inline void appendBe16(std::vector<std::uint8_t>& out, std::size_t v) {
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

}  // namespace clash::codec
