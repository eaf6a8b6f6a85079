// DNS messages over a byte stream (TCP, TLS): each message behind its two-byte length. Serving
// hijacked queries that arrive over TCP, and the framing that the TCP and TLS upstreams use.
#pragma once

#include "dns/dns_resolver.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdint>
#include <vector>

namespace clash::dns {

// Writes one message with its length prefix.
template <class Stream>
boost::asio::awaitable<void> writeFramed(Stream& s, const std::vector<std::uint8_t>& message,
                                         boost::system::error_code& ec) {
    if (message.size() > 0xffff) {
        ec = boost::asio::error::message_size;
        co_return;
    }
    const std::array<std::uint8_t, 2> length{static_cast<std::uint8_t>(message.size() >> 8),
                                             static_cast<std::uint8_t>(message.size())};
    const std::array<boost::asio::const_buffer, 2> parts{boost::asio::buffer(length),
                                                         boost::asio::buffer(message)};
    auto [e, n] = co_await boost::asio::async_write(
        s, parts, boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)n;
    ec = e;
}

// Reads one message; empty with `ec` set at the end of the stream or on an error.
template <class Stream>
boost::asio::awaitable<std::vector<std::uint8_t>> readFramed(Stream& s,
                                                             boost::system::error_code& ec) {
    constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    std::array<std::uint8_t, 2> length{};
    auto [e1, n1] = co_await boost::asio::async_read(s, boost::asio::buffer(length), tuple);
    (void)n1;
    if (e1) {
        ec = e1;
        co_return std::vector<std::uint8_t>{};
    }
    std::vector<std::uint8_t> message(static_cast<std::size_t>((length[0] << 8) | length[1]));
    auto [e2, n2] = co_await boost::asio::async_read(s, boost::asio::buffer(message), tuple);
    (void)n2;
    ec = e2;
    if (ec)
        message.clear();
    co_return message;
}

// Answers the queries a client sends over `socket` until it closes the connection, stays idle
// for `idle`, or has sent `maxQueries`.
boost::asio::awaitable<void> serveStream(boost::asio::ip::tcp::socket& socket,
                                         DnsResolver& resolver,
                                         std::chrono::milliseconds idle = std::chrono::seconds(10),
                                         int maxQueries = 256);

}  // namespace clash::dns
