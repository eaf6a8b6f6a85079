// For the DNS tests: an upstream DNS server on loopback that answers every question with
// 10.1.2.3 (TTL 60) and counts them, and running one coroutine to its end.
#pragma once

#include "config/tun_settings.h"
#include "dns/dns_message.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <thread>
#include <vector>

namespace testsupport {

// Binds a UDP socket to a port the system picks and serves it with blocking reads from its own
// thread, so it answers even while the test's io_context is busy or stopped. The thread starts
// once the other members exist and ends when the destructor shuts the socket down.
struct LoopbackUpstream {
    boost::asio::io_context ioc;
    boost::asio::ip::udp::socket socket{
        ioc, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0)};
    std::atomic<int> queries{0};
    std::thread thread;

    LoopbackUpstream() {
        thread = std::thread([this] {
            std::vector<std::uint8_t> buf(4096);
            for (;;) {
                boost::asio::ip::udp::endpoint from;
                boost::system::error_code ec;
                const std::size_t n = socket.receive_from(boost::asio::buffer(buf), from, 0, ec);
                if (ec || n == 0)
                    return;  // closed (a shutdown wakes the read with nothing)
                ++queries;
                const std::span<const std::uint8_t> query(buf.data(), n);
                const auto reply =
                    clash::dns::buildAnswer(query, {boost::asio::ip::make_address("10.1.2.3")}, 60);
                socket.send_to(boost::asio::buffer(reply), from, 0, ec);
            }
        });
    }
    ~LoopbackUpstream() {
        boost::system::error_code ignored;
        // The shutdown has to come before the join: it wakes the thread blocked in receive_from,
        // which then returns. Closing alone may leave that read waiting and the join would hang.
        socket.shutdown(boost::asio::ip::udp::socket::shutdown_both, ignored);
        socket.close(ignored);
        thread.join();
    }
    clash::DnsUpstream address() const {
        return {
            "127.0.0.1", socket.local_endpoint().port(), clash::DnsUpstream::Transport::Udp, {}};
    }
};

template <class T>
T runOn(boost::asio::io_context& ioc, boost::asio::awaitable<T> a) {
    auto f = boost::asio::co_spawn(ioc, std::move(a), boost::asio::use_future);
    // Clears the stopped state an earlier run() left, so one io_context can serve several calls in
    // a row.
    ioc.restart();
    ioc.run();
    // Rethrows whatever the coroutine threw.
    return f.get();
}

}  // namespace testsupport
