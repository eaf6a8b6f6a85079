// Listening sockets where systems differ: letting a port go at once, before the acceptor is
// closed on its own strand.
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace clash::os {

// Stops `acceptor` taking connections now, from any thread, so its port can be bound again at
// once; the caller still closes the acceptor where it is used. Linux shuts the socket down;
// Windows has no such call for a listening socket, and its port is free when the close runs.
void stopListening(boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace clash::os
