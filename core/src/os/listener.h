// Listening sockets where systems differ: how a port is claimed, sharing one port among several
// listeners of this process, and letting it go at once, before the acceptor is closed on its own
// strand.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <span>

namespace clash::os {

// For an open acceptor, before bind: lets a restarted listener take its port again while old
// connections linger (SO_REUSEADDR on POSIX systems). Windows allows that anyway, and its
// SO_REUSEADDR would let another program bind the same port and take over its connections, so
// there the port is claimed exclusively instead (SO_EXCLUSIVEADDRUSE), and a taken port fails
// to bind as it does elsewhere. The socket also gets the core's routing mark
// (os/socket_protect.h), so that its answers to LAN clients stay out of the TUN device.
void claimListenAddress(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);

// Starts `acceptors` (closed, each on the executor that is to serve it) listening on `endpoint`
// (port 0: the system picks one): one listening socket with the options claimListenAddress sets,
// TCP_NODELAY for the connections and dual-stack for an IPv6 address. Returns how many wait on
// it. POSIX systems: all of them, each on a duplicate of the one socket, so whichever loop is free
// takes the next connection and keeps it (a port shared with SO_REUSEPORT would spread them by
// hash, to busy loops too, and let another process of the same user join it). Windows: only the
// first (a socket serves one completion port). On failure `ec` is set and every acceptor is
// closed again.
std::size_t listenShared(std::span<boost::asio::ip::tcp::acceptor* const> acceptors,
                         const boost::asio::ip::tcp::endpoint& endpoint,
                         boost::system::error_code& ec);

// Whether a connection accepted by a listener that listenShared set up already has TCP_NODELAY
// (Linux copies it from the listening socket), so that no call per connection is needed.
#if defined(__linux__)
inline constexpr bool kAcceptedSocketsHaveNoDelay = true;
#else
inline constexpr bool kAcceptedSocketsHaveNoDelay = false;
#endif

// Stops `acceptor` taking connections now, from any thread, so its port can be bound again at
// once; the caller still closes the acceptor where it is used. Linux shuts the socket down;
// Windows has no such call for a listening socket, and its port is free when the close runs.
void stopListening(boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace clash::os
