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
Parse parseRequest(std::span<const std::uint8_t> in, std::size_t& consumed, Request& out, Reply& reply);

std::vector<std::uint8_t> encodeReply(Reply reply, const boost::asio::ip::tcp::endpoint& bound);

}  // namespace clash::socks5
