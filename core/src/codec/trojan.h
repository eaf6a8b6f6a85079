// Trojan framing: the request header sent first inside TLS, and the UDP frames that follow a
// UDP ASSOCIATE request. Pure byte work; no I/O.
#pragma once

#include "codec/socks5_client.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace clash::codec::trojan {

inline constexpr std::uint8_t kCmdConnect = 0x01;
inline constexpr std::uint8_t kCmdUdpAssociate = 0x03;
inline constexpr std::size_t kMaxUdpPayload = 0xFFFF;

// hex(SHA224(password)), 56 lower-case characters: the credential on the wire.
std::string passwordHash(std::string_view password);

// hash CRLF CMD ATYP DST.ADDR DST.PORT CRLF; false (nothing appended) when the address cannot
// be expressed.
bool appendRequest(std::vector<std::uint8_t>& out, std::string_view hash, std::uint8_t cmd,
                   const Destination& dest);

// One UDP frame: ATYP DST.ADDR DST.PORT LENGTH(2) CRLF PAYLOAD.
bool appendUdpFrame(std::vector<std::uint8_t>& out, const Destination& dest,
                    std::span<const std::uint8_t> payload);

struct UdpFrame {
    ParseStatus status = ParseStatus::NeedMore;
    std::size_t consumed = 0;  // the whole frame, when Done
    Destination from;
    std::size_t payloadOffset = 0;
    std::size_t payloadSize = 0;
};
// Reads one frame from the front of `in`; NeedMore until the whole frame is there.
UdpFrame parseUdpFrame(std::span<const std::uint8_t> in);

}  // namespace clash::codec::trojan
