// Hex helpers for byte-table tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Takes letters of either case but does not check them, so the input must hold hex digits only. A
// last unpaired digit is ignored.
inline std::vector<std::uint8_t> fromHex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    return out;
}

// Writes lower case, so expected strings must do the same.
inline std::string toHex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

// A literal passed here ends at its first NUL.
inline std::vector<std::uint8_t> bytesOf(std::string_view s) {
    return {s.begin(), s.end()};
}

// What a reader that takes frames apart in place (process(buf, n) -> {data, invalid[, ended]})
// hands out when `wire` arrives in pieces of `piece` bytes, each in a buffer of its own as a
// stream reads it. Stops at a frame it refuses (`invalid` set) or at the end of a session.
struct TakenApart {
    std::vector<std::uint8_t> data;
    bool invalid = false;
    bool ended = false;
};

template <class Reader>
TakenApart takeApart(Reader& reader, const std::vector<std::uint8_t>& wire, std::size_t piece) {
    TakenApart out;
    for (std::size_t at = 0; at < wire.size() && !out.ended; at += piece) {
        std::vector<std::uint8_t> buf(
            wire.begin() + static_cast<std::ptrdiff_t>(at),
            wire.begin() + static_cast<std::ptrdiff_t>(std::min(wire.size(), at + piece)));
        const auto r = reader.process(buf.data(), buf.size());
        if (r.invalid) {
            out.invalid = true;
            break;
        }
        out.data.insert(out.data.end(), buf.begin(),
                        buf.begin() + static_cast<std::ptrdiff_t>(r.data));
        if constexpr (requires { r.ended; })
            out.ended = r.ended;
    }
    return out;
}
