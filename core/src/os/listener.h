// Listening sockets where systems differ: how a port is claimed, and letting it go at once,
// before the acceptor is closed on its own strand.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace clash::os {

// For an open acceptor, before bind: lets a restarted listener take its port again while old
// connections linger (SO_REUSEADDR on POSIX systems). Windows allows that anyway, and its
// SO_REUSEADDR would let another program bind the same port and take over its connections, so
// there the port is claimed exclusively instead (SO_EXCLUSIVEADDRUSE), and a taken port fails
// to bind as it does elsewhere. The socket also gets the core's routing mark
// (os/socket_protect.h), so that its answers to LAN clients stay out of the TUN device.
void claimListenAddress(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);

// Stops `acceptor` taking connections now, from any thread, so its port can be bound again at
// once; the caller still closes the acceptor where it is used. Linux shuts the socket down;
// Windows has no such call for a listening socket, and its port is free when the close runs.
void stopListening(boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace clash::os
