// A SOCKS5 client for UDP ASSOCIATE, written for the tests: the control connection, a UDP
// socket of its own and the relay's datagram header. Blocking calls with bounded waits.
#pragma once

#include "common/metadata.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace udptest {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

struct Reply {
    clash::Destination from;
    std::string payload;
};

class SocksUdpClient {
public:
    // Opens the control connection to 127.0.0.1:mixedPort and asks for an association. The
    // client's UDP socket is bound on `bindIp`; with `announce`, the request names that
    // socket's address and port (otherwise 0.0.0.0:0).
    explicit SocksUdpClient(std::uint16_t mixedPort, const std::string& bindIp = "127.0.0.1",
                            bool announce = false);

    bool ok() const { return ok_; }
    std::uint8_t replyCode() const { return replyCode_; }
    const udp::endpoint& relay() const { return relay_; }
    std::uint16_t localPort() const { return socket_.local_endpoint().port(); }

    // One datagram with the relay header for `to`.
    void send(const clash::Destination& to, const std::string& payload);
    // Raw bytes to the relay port, header or not.
    void sendRaw(const std::string& bytes);
    // The next reply within `limit`, or nothing.
    std::optional<Reply> receive(std::chrono::milliseconds limit);
    // Sends and waits for the echo of that payload (other replies are skipped).
    std::optional<Reply> echo(const clash::Destination& to, const std::string& payload,
                              std::chrono::milliseconds limit = std::chrono::seconds(3));

    void closeControl();

private:
    asio::io_context io_;
    tcp::socket control_;
    udp::socket socket_;
    udp::endpoint relay_;
    std::uint8_t replyCode_ = 0xff;
    bool ok_ = false;
};

// Waits until `fd` is readable, at most `limit`.
bool readable(int fd, std::chrono::milliseconds limit);

clash::Destination loopback(std::uint16_t port);
// `size` bytes that differ from one call to the next.
std::string pattern(std::size_t size, unsigned seed);

}  // namespace udptest
