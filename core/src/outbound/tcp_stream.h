// A plain TCP connection as a ProxyStream, and the dialer that DIRECT and the upstream
// protocols share (name resolution, every address in turn, a time-out).
#pragma once

#include "outbound/outbound.h"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <optional>
#include <vector>

namespace clash {

class TcpStream final : public ProxyStream {
public:
    explicit TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
    asio::ip::tcp::socket& socket() { return socket_; }

    asio::awaitable<std::size_t> readSome(asio::mutable_buffer buffer, error_code& ec) override;
    asio::awaitable<void> writeAll(asio::const_buffer buffer, error_code& ec) override;
    asio::awaitable<void> shutdownWrite(error_code& ec) override;
    void close() override;
    asio::awaitable<void> waitReadable(error_code& ec) override;
    // Waits for data through the reactor, for a caller that has just found the socket empty.
    asio::awaitable<void> waitForData(error_code& ec);

private:
    asio::ip::tcp::socket socket_;
    char peek_ = 0;  // where waitReadable's peek lands
};

// Tries each endpoint in turn on a socket opened for it and kept out of the TUN device
// (os::protectSocket); `ec` tells how the last attempt ended. Past `deadline`, if one is given,
// it stops with timed_out.
asio::awaitable<void> connectEach(
    asio::ip::tcp::socket& socket, const std::vector<asio::ip::tcp::endpoint>& endpoints,
    error_code& ec, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Connects to `to` (resolving a name unless `resolved` is given) on the current executor.
asio::awaitable<asio::ip::tcp::socket> dialTcpSocket(const Destination& to,
                                                     const asio::ip::address& resolved,
                                                     std::chrono::milliseconds timeout,
                                                     error_code& ec);

}  // namespace clash
