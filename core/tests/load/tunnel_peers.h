// Loopback peers for tunnel load through the core's mixed port, shared by the descriptor-limit
// test and the hostile-input benchmark: an echo origin on its own thread, a tunnel opened by
// SOCKS5 or HTTP CONNECT, and an echo through it checked byte for byte.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <string>
#include <thread>

namespace tunnel_peers {

namespace asio = boost::asio;
using asio::ip::tcp;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A loopback echo origin on its own thread.
class EchoOrigin {
public:
    EchoOrigin() : acceptor_(ioc_, {asio::ip::address_v4::loopback(), 0}) {
        acceptor_.listen(4096);
        asio::co_spawn(ioc_, acceptLoop(), asio::detached);
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~EchoOrigin() {
        ioc_.stop();
        thread_.join();
    }
    int port() const { return acceptor_.local_endpoint().port(); }

private:
    asio::awaitable<void> acceptLoop() {
        for (;;) {
            auto [ec, s] = co_await acceptor_.async_accept(kTuple);
            if (ec)
                co_return;
            asio::co_spawn(ioc_, echo(std::move(s)), asio::detached);
        }
    }
    static asio::awaitable<void> echo(tcp::socket s) {
        std::array<char, 16 * 1024> buf{};
        for (;;) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
            if (ec)
                co_return;
            auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kTuple);
            (void)wn;
            if (wec)
                co_return;
        }
    }

    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

// Opens a tunnel to the origin through the core's mixed port, by SOCKS5 or HTTP CONNECT.
inline asio::awaitable<bool> openTunnel(tcp::socket& s, int corePort, int originPort, bool socks) {
    auto [cec] = co_await s.async_connect(
        {asio::ip::address_v4::loopback(), static_cast<unsigned short>(corePort)}, kTuple);
    if (cec)
        co_return false;
    if (socks) {
        const std::array<unsigned char, 13> req{5,
                                                1,
                                                0,
                                                5,
                                                1,
                                                0,
                                                1,
                                                127,
                                                0,
                                                0,
                                                1,
                                                static_cast<unsigned char>(originPort >> 8),
                                                static_cast<unsigned char>(originPort & 0xff)};
        auto [wec, wn] = co_await asio::async_write(s, asio::buffer(req), kTuple);
        (void)wn;
        std::array<unsigned char, 12> rep{};  // method choice, then the reply with an IPv4 address
        auto [rec, rn] = co_await asio::async_read(s, asio::buffer(rep), kTuple);
        (void)rn;
        co_return !wec && !rec && rep[1] == 0 && rep[3] == 0;
    }
    const std::string req =
        "CONNECT 127.0.0.1:" + std::to_string(originPort) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(req), kTuple);
    (void)wn;
    std::string head;
    auto [rec, rn] =
        co_await asio::async_read_until(s, asio::dynamic_buffer(head, 4096), "\r\n\r\n", kTuple);
    co_return !wec && !rec && head.rfind("HTTP/1.1 200", 0) == 0 && head.size() == rn;
}

// Sends `payload` and reads the echo back; true when every byte came back in order. The
// payloads are small enough for the socket buffers to hold while nothing is read.
inline asio::awaitable<bool> echoThrough(tcp::socket& s, const std::string& payload) {
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(payload), kTuple);
    (void)wn;
    if (wec)
        co_return false;
    std::string echo(payload.size(), '\0');
    auto [rec, rn] = co_await asio::async_read(s, asio::buffer(echo), kTuple);
    (void)rn;
    co_return !rec && echo == payload;
}

}  // namespace tunnel_peers
