// VLESS framing (version 0, no add-ons): the request header in front of the tunnel's first
// bytes, the response header in front of the server's, and the length-prefixed datagrams of a
// UDP tunnel. Pure byte work; no I/O.
#pragma once

#include "codec/socks5_client.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace clash::codec::vless {

inline constexpr std::uint8_t kCommandTcp = 0x01;
inline constexpr std::uint8_t kCommandUdp = 0x02;

// version, user id, add-ons length 0, command, destination; false (nothing appended) when the
// destination cannot be written.
bool appendRequest(std::vector<std::uint8_t>& out, const std::array<std::uint8_t, 16>& uuid,
                   std::uint8_t command, const Destination& dest);

struct Response {
    ParseStatus status = ParseStatus::NeedMore;
    std::size_t consumed = 0;  // version, add-ons length and add-ons
};
// Invalid for any version but 0.
Response parseResponse(std::span<const std::uint8_t> in);

// UDP: each datagram as a 2-byte big-endian length and the payload.
inline constexpr std::size_t kMaxDatagram = 0xFFFF;
bool appendDatagram(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> payload);

}  // namespace clash::codec::vless
