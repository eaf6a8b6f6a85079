// SOCKS5 (RFC 1928) as a server reads and writes it: the method greeting, the request and the
// reply. Pure functions over bytes; the inbound session does the I/O.
#pragma once

#include "common/metadata.h"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <span>
#include <vector>

namespace clash::socks5 {

enum class Parse { Ok, NeedMore, Bad };

inline constexpr std::uint8_t kVersion = 5;
inline constexpr std::uint8_t kNoAuth = 0x00;
inline constexpr std::uint8_t kNoAcceptable = 0xff;

enum class Command : std::uint8_t { Connect = 1, Bind = 2, UdpAssociate = 3 };

enum class Reply : std::uint8_t {
    Succeeded = 0,
    GeneralFailure = 1,
    NotAllowed = 2,
    NetworkUnreachable = 3,
    HostUnreachable = 4,
    ConnectionRefused = 5,
    TtlExpired = 6,
    CommandNotSupported = 7,
    AddressTypeNotSupported = 8,
};

// Greeting: VER NMETHODS METHODS... `noAuth` tells whether method 0 was offered.
Parse parseGreeting(std::span<const std::uint8_t> in, std::size_t& consumed, bool& noAuth);
// The server's method choice.
std::vector<std::uint8_t> encodeMethod(std::uint8_t method);

struct Request {
    std::uint8_t command = 0;
    Destination destination;
};

// Request: VER CMD RSV ATYP ADDR PORT. On Bad, `reply` holds the code to answer with
// (GeneralFailure for malformed bytes, AddressTypeNotSupported for an unknown ATYP).
Parse parseRequest(std::span<const std::uint8_t> in, std::size_t& consumed, Request& out,
                   Reply& reply);

std::vector<std::uint8_t> encodeReply(Reply reply, const boost::asio::ip::tcp::endpoint& bound);

// A datagram on the UDP relay port: RSV(2) FRAG ATYP DST.ADDR DST.PORT DATA.
struct UdpRequest {
    Destination destination;
    std::size_t payloadOffset = 0;
};
// Ok for a whole, unfragmented datagram with a usable destination; Bad otherwise (non-zero
// reserved bytes, FRAG != 0 since we do not reassemble, unknown ATYP, a truncated address, a
// malformed name, port 0). A datagram is never NeedMore.
Parse parseUdpRequest(std::span<const std::uint8_t> in, UdpRequest& out);

// The longest header a reply can carry (a 255-byte name).
inline constexpr std::size_t kUdpHeaderMax = 3 + 1 + 1 + 255 + 2;
// Appends the header of a reply from `from` (RSV, FRAG 0, address, port); false (nothing
// appended) when the name is longer than 255 bytes.
bool appendUdpReplyHeader(std::vector<std::uint8_t>& out, const Destination& from);

}  // namespace clash::socks5
