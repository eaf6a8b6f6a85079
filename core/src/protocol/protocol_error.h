// Failures of upstream proxy protocols, as error_code values the engine can log and count.
#pragma once

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace clash::protocol {

enum class ProtocolError {
    BadReply = 1,    // the server answered something that is not the protocol
    AuthFailed,      // the server refused our credentials
    Refused,         // the server refused the request (SOCKS5 reply code, HTTP status)
    Corrupt,         // an encrypted stream failed authentication mid-way
    Timeout,         // connect or handshake took too long
    AddressTooLong,  // a domain name over 255 bytes cannot be sent
    PacketTooLarge,  // a datagram over the protocol's limit
    NoResponse,      // the server closed the tunnel without answering (wrong credentials)
};

const boost::system::error_category& protocolCategory();

inline boost::system::error_code make_error_code(ProtocolError e) {
    return {static_cast<int>(e), protocolCategory()};
}

}  // namespace clash::protocol

template <>
struct boost::system::is_error_code_enum<clash::protocol::ProtocolError> : std::true_type {};
