// The relay's fast path on a plain TCP socket: socket calls that never block, so a read that
// finds data and a write the kernel takes at once need no suspension. The mixed inbound's
// handshake reads and the tunnel's relay both go through these. Linux calls recv/send with
// MSG_DONTWAIT, leaving the socket's own mode alone; Windows has no per-call flag, so there the
// socket is put in non-blocking mode once and Asio's synchronous calls do the same job (its
// asynchronous operations do not depend on that mode).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>

namespace clash::os {

// Reads what the socket holds now, up to `size`. `ec`: eof at the end of the stream,
// would_block when nothing is there yet, or the error.
std::size_t receiveNow(boost::asio::ip::tcp::socket& s, char* data, std::size_t size,
                       boost::system::error_code& ec);

// Whether a read would find data (or the end of the stream) now, without taking any: `ec` is
// would_block when nothing is there yet, eof at the end, or the error.
void peekNow(boost::asio::ip::tcp::socket& s, boost::system::error_code& ec);

// Sends what the socket buffer takes now; the rest is left to an asynchronous write. `ec` is
// set only for a real error.
std::size_t sendNow(boost::asio::ip::tcp::socket& s, const char* data, std::size_t size,
                    boost::system::error_code& ec);

// Connecting without a suspension where the system allows it. A loopback peer has answered by
// the time connect returns (the handshake runs inside the call), so asking again at once finds
// most local connections made; a remote one goes on in the background.
enum class ConnectStart {
    Done,         // finished: `ec` tells how
    Waiting,      // in progress: wait until the socket is writable, then call connectResult
    Unsupported,  // no such call here (Windows): use the asynchronous connect
};

// Starts connecting the open socket `s` to `to` (the socket is made non-blocking).
ConnectStart connectNow(boost::asio::ip::tcp::socket& s, const boost::asio::ip::tcp::endpoint& to,
                        boost::system::error_code& ec);

// After connectNow said Waiting and the socket became writable: whether the connection was made
// (`ec` clear), failed (`ec` set), or goes on (false).
bool connectResult(boost::asio::ip::tcp::socket& s, const boost::asio::ip::tcp::endpoint& to,
                   boost::system::error_code& ec);

}  // namespace clash::os
