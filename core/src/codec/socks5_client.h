// The client side of SOCKS5 (RFC 1928) with username/password authentication (RFC 1929),
// and the SOCKS address form (ATYP, address, port) that Shadowsocks and Trojan reuse.
// Pure byte work; no I/O.
#pragma once

#include "common/metadata.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace clash::codec {

enum class ParseStatus { NeedMore, Done, Invalid };

inline constexpr std::size_t kSocksAddressMaxSize = 1 + 1 + 255 + 2;

// Appends ATYP + address + port. A domain name longer than 255 bytes cannot be expressed:
// returns false and appends nothing.
bool appendSocksAddress(std::vector<std::uint8_t>& out, const Destination& dest);

struct SocksAddressParse {
    ParseStatus status = ParseStatus::NeedMore;
    std::size_t consumed = 0;
    Destination destination;
};
// Reads one address from the front of `in`. Unknown address types and empty domains are Invalid.
SocksAddressParse parseSocksAddress(std::span<const std::uint8_t> in);

namespace socks5 {

inline constexpr std::uint8_t kVersion = 5;
inline constexpr std::uint8_t kMethodNone = 0x00;
inline constexpr std::uint8_t kMethodUserPass = 0x02;
inline constexpr std::uint8_t kMethodNoAcceptable = 0xFF;
inline constexpr std::uint8_t kCmdConnect = 0x01;
inline constexpr std::uint8_t kCmdUdpAssociate = 0x03;

// VER NMETHODS METHODS: "no authentication", plus "username/password" when we have credentials.
std::vector<std::uint8_t> greeting(bool withUserPass);

struct MethodReply {
    ParseStatus status = ParseStatus::NeedMore;
    std::uint8_t method = kMethodNoAcceptable;
};
MethodReply parseMethodReply(std::span<const std::uint8_t> in);  // always 2 bytes when Done

// RFC 1929 request; both fields must be 1..255 bytes (checked when the profile is loaded).
std::vector<std::uint8_t> userPassRequest(std::string_view user, std::string_view password);

struct AuthReply {
    ParseStatus status = ParseStatus::NeedMore;
    bool success = false;
};
AuthReply parseAuthReply(std::span<const std::uint8_t> in);  // 2 bytes when Done

// VER CMD RSV ATYP DST.ADDR DST.PORT; empty when the address cannot be expressed.
std::vector<std::uint8_t> request(std::uint8_t cmd, const Destination& dest);

struct Reply {
    ParseStatus status = ParseStatus::NeedMore;
    std::size_t consumed = 0;
    std::uint8_t code = 0xFF;  // REP: 0 succeeded
    Destination bound;         // BND.ADDR / BND.PORT
};
Reply parseReply(std::span<const std::uint8_t> in);
std::string_view replyMessage(std::uint8_t code);

// UDP relay datagrams: RSV(2) FRAG ATYP DST.ADDR DST.PORT DATA.
bool appendUdpHeader(std::vector<std::uint8_t>& out, const Destination& dest);
struct UdpDatagram {
    ParseStatus status = ParseStatus::Invalid;  // a datagram is whole or Invalid
    Destination from;
    std::size_t payloadOffset = 0;
};
// Fragmented datagrams (FRAG != 0) are Invalid: fragmentation is optional and we do not support it.
UdpDatagram parseUdpDatagram(std::span<const std::uint8_t> in);

}  // namespace socks5
}  // namespace clash::codec
