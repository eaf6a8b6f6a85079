// Drives an outbound the way a client would: an HTTP/1.0 GET through dialTcp, and a UDP echo
// through listenUdp.
#pragma once

#include "outbound/outbound.h"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <string>

namespace testpeers {

struct Fetched {
    boost::system::error_code ec;  // of the dial or of the transfer
    std::string statusLine;
    std::string body;
    std::vector<std::string> chains;
};

// GET `path` (taken by value: the coroutine may run after the caller's temporaries are gone)
// from 127.0.0.1:port through `outbound`, reading with `readSize`-byte buffers
// until the origin closes (HTTP/1.0).
boost::asio::awaitable<Fetched> fetch(clash::Outbound& outbound, std::uint16_t port,
                                      std::string path, std::size_t readSize = 64 * 1024,
                                      bool byName = false,
                                      std::chrono::seconds limit = std::chrono::seconds(20));

struct Echoed {
    boost::system::error_code ec;
    std::vector<std::string> replies;
    clash::Destination from;
};
// Sends `count` datagrams to 127.0.0.1:port and collects the echoes.
boost::asio::awaitable<Echoed> udpEcho(clash::Outbound& outbound, std::uint16_t port, int count);

clash::Metadata metadataFor(std::uint16_t port, bool byName = false,
                            clash::Network net = clash::Network::Tcp);

}  // namespace testpeers
