// Where the controller may listen. It has no secret, so it only ever listens on a loopback
// address, whatever the caller asks for.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <string_view>

namespace clash::controller {

// Reads "127.0.0.1:9090", "[::1]:9090", "localhost:9090" or ":9090". A host that is not a
// loopback address becomes 127.0.0.1; a missing or unusable port becomes 0 (any free port).
boost::asio::ip::tcp::endpoint parseListenAddress(std::string_view text);

// "127.0.0.1:9090" or "[::1]:9090".
std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace clash::controller
