#include "outbound/tcp_stream.h"

#include "common/resolve_hook.h"
#include "os/file_limit.h"
#include "os/socket_now.h"
#include "os/socket_protect.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <optional>

namespace clash {

using asio::ip::tcp;
// Errors come back as the first tuple element instead of being thrown. The `||` races below depend
// on this: they wait for a branch that does not throw, so a thrown connect failure would leave the
// dial waiting for the timer.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// What the socket holds (or takes) now is moved without a suspension: layers above (TLS,
// encrypted tunnels) read and write a plain socket through these, and an operation that
// completes at once would still resume the caller through the scheduler.
asio::awaitable<std::size_t> TcpStream::readSome(asio::mutable_buffer buffer, error_code& ec) {
    ec = {};
    if (buffer.size() == 0)
        co_return 0;
    std::size_t n = os::receiveNow(socket_, static_cast<char*>(buffer.data()), buffer.size(), ec);
    if (ec != asio::error::would_block)
        co_return n;
    auto [e, got] = co_await socket_.async_read_some(buffer, kTuple);
    ec = e;
    co_return got;
}

asio::awaitable<void> TcpStream::writeAll(asio::const_buffer buffer, error_code& ec) {
    const std::size_t sent =
        os::sendNow(socket_, static_cast<const char*>(buffer.data()), buffer.size(), ec);
    if (ec || sent == buffer.size())
        co_return;
    auto [e, n] = co_await asio::async_write(socket_, buffer + sent, kTuple);
    (void)n;
    ec = e;
}

asio::awaitable<void> TcpStream::shutdownWrite(error_code& ec) {
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    co_return;
}

void TcpStream::close() {
    error_code ignored;
    socket_.close(ignored);
}

asio::awaitable<void> TcpStream::waitReadable(error_code& ec) {
    // Data already there needs no trip through the reactor and the scheduler.
    os::peekNow(socket_, ec);
    if (ec != asio::error::would_block)
        co_return;
    co_await waitForData(ec);
}

asio::awaitable<void> TcpStream::waitForData(error_code& ec) {
    // A one-byte peek rather than async_wait: a read operation checks the socket when it starts,
    // so data that arrived just before the wait cannot be missed (a wait only sees later edges).
    auto [e, n] =
        co_await socket_.async_receive(asio::buffer(&peek_, 1), tcp::socket::message_peek, kTuple);
    (void)n;
    ec = e;
}

namespace {

// Connects the open socket to `ep`, waiting only when the connection is not made at once.
asio::awaitable<void> connectOne(tcp::socket& socket, const tcp::endpoint& ep,
                                 std::optional<std::chrono::steady_clock::time_point> deadline,
                                 error_code& ec) {
    using namespace asio::experimental::awaitable_operators;
    const os::ConnectStart start = os::connectNow(socket, ep, ec);
    if (start == os::ConnectStart::Done)
        co_return;
    if (start == os::ConnectStart::Unsupported) {
        auto [e] = co_await socket.async_connect(ep, kTuple);
        ec = e;
        co_return;
    }
    for (;;) {
        if (!deadline) {
            auto [e] = co_await socket.async_wait(tcp::socket::wait_write, kTuple);
            ec = e;
        } else {
            asio::steady_timer timer(socket.get_executor(), *deadline);
            auto result = co_await (socket.async_wait(tcp::socket::wait_write, kTuple) ||
                                    timer.async_wait(kTuple));
            if (result.index() == 1) {
                ec = asio::error::timed_out;
                co_return;
            }
            ec = std::get<0>(std::get<0>(result));
        }
        if (ec || os::connectResult(socket, ep, ec))
            co_return;
    }
}

}  // namespace

asio::awaitable<void> connectEach(tcp::socket& socket, const std::vector<tcp::endpoint>& endpoints,
                                  error_code& ec,
                                  std::optional<std::chrono::steady_clock::time_point> deadline) {
    ec = asio::error::host_not_found;
    for (const tcp::endpoint& ep : endpoints) {
        error_code ignored;
        socket.close(ignored);
        socket.open(ep.protocol(), ec);
        if (ec)
            continue;
        if (os::takesListenerSlot(socket.native_handle(), ec)) {
            socket.close(ignored);
            co_return;  // every other endpoint would need a descriptor too
        }
        if (!os::protectSocket(socket.native_handle(), ep.address())) {
            ec = error_code(errno, asio::error::get_system_category());
            continue;
        }
        co_await connectOne(socket, ep, deadline, ec);
        if (!ec || ec == asio::error::timed_out)
            co_return;
    }
}

asio::awaitable<tcp::socket> dialTcpSocket(const Destination& to, const asio::ip::address& resolved,
                                           std::chrono::milliseconds timeout, error_code& ec) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    tcp::socket socket(ex);
    std::vector<tcp::endpoint> endpoints;
    if (!to.isDomain()) {
        endpoints.emplace_back(to.ip, to.port);
    } else if (!resolved.is_unspecified()) {
        endpoints.emplace_back(resolved, to.port);
    } else if (auto hook = resolveHook()) {
        asio::steady_timer timer(ex, deadline);
        auto result = co_await ((*hook)(to.host, ec) || timer.async_wait(kTuple));
        if (result.index() == 1) {
            ec = asio::error::timed_out;
            co_return socket;
        }
        if (ec)
            co_return socket;
        for (const auto& a : std::get<0>(result))
            endpoints.emplace_back(a, to.port);
    } else {
        asio::steady_timer timer(ex, deadline);
        tcp::resolver resolver(ex);
        auto result = co_await (resolver.async_resolve(to.host, std::to_string(to.port), kTuple) ||
                                timer.async_wait(kTuple));
        if (result.index() == 1) {
            ec = asio::error::timed_out;
            co_return socket;
        }
        auto [e, results] = std::get<0>(result);
        if (e) {
            ec = e;
            co_return socket;
        }
        for (const auto& r : results)
            endpoints.push_back(r.endpoint());
    }
    // The deadline is armed only while a connect has to wait: a connection made at once (a
    // loopback or nearby peer) takes no timer.
    co_await connectEach(socket, endpoints, ec, deadline);
    if (ec) {
        error_code ignored;
        socket.close(ignored);
        co_return socket;
    }
    socket.set_option(tcp::no_delay(true), ec);
    co_return socket;
}

}  // namespace clash
