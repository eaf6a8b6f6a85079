#include "protocol/transport.h"

#include "common/resolve_hook.h"
#include "outbound/tcp_stream.h"
#include "protocol/protocol_error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

namespace clash::protocol {

// The state is shared with the timer's handler, which can run after the watchdog is destroyed. The
// callback may refer to locals of the caller, provided they outlive the watchdog.
Watchdog::Watchdog(const asio::any_io_executor& ex, std::chrono::steady_clock::duration after,
                   std::function<void()> onExpire)
    : state_(std::make_shared<State>()), timer_(ex, after) {
    state_->onExpire = std::move(onExpire);
    timer_.async_wait([state = state_](error_code ec) {
        // A cancelled wait arrives with an error. If the timer had already expired when the
        // watchdog was destroyed, cancelling comes too late and the handler runs without one; then
        // only `active` stops the callback from touching dead objects.
        if (ec || !state->active)
            return;
        // Set before the callback, so that the operation it aborts finds expired() true when it
        // resumes.
        state->fired = true;
        state->onExpire();
    });
}

Watchdog::~Watchdog() {
    state_->active = false;
    timer_.cancel();
}

HandshakeWatchdog::HandshakeWatchdog(const asio::any_io_executor& ex, ProxyStream& stream,
                                     std::chrono::steady_clock::duration after)
    : dog_(ex, after, [&stream] { stream.close(); }) {}

void HandshakeWatchdog::finish(error_code& ec) const {
    if (dog_.expired())
        ec = ProtocolError::Timeout;
}

Destination ServerAddress::destination() const {
    Destination d;
    error_code parseEc;
    const auto literal = asio::ip::make_address(host, parseEc);
    if (parseEc)
        d.host = host;
    else
        d.ip = literal;
    d.port = port;
    return d;
}

namespace {

// The error a caller sees when the watchdog closed the socket under it.
void timeoutAware(const Watchdog& dog, error_code& ec) {
    if (dog.expired())
        ec = ProtocolError::Timeout;
}

template <class Protocol>
asio::awaitable<std::vector<typename Protocol::endpoint>> resolve(const ServerAddress& server,
                                                                  error_code& ec) {
    std::vector<typename Protocol::endpoint> out;
    auto ex = co_await asio::this_coro::executor;
    error_code parseEc;
    const auto literal = asio::ip::make_address(server.host, parseEc);
    if (!parseEc) {
        ec = {};
        out.emplace_back(literal, server.port);
        co_return out;
    }
    if (auto hook = resolveHook()) {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(ex, kConnectTimeout);
        auto result = co_await ((*hook)(server.host, ec) ||
                                timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (result.index() == 1) {
            ec = ProtocolError::Timeout;
            co_return out;
        }
        for (const auto& a : std::get<0>(result))
            out.emplace_back(a, server.port);
        co_return out;
    }
    typename Protocol::resolver resolver(ex);
    Watchdog dog(ex, kConnectTimeout, [&resolver] { resolver.cancel(); });
    auto results = co_await resolver.async_resolve(server.host, std::to_string(server.port),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    timeoutAware(dog, ec);
    for (const auto& r : results)
        out.push_back(r.endpoint());
    co_return out;
}

}  // namespace

// Returns a socket in every case, so callers must check ec first. Lookup and connect each have
// their own limit, so the whole call can take about twice kConnectTimeout. The connect limit is
// shared by all endpoints, not granted to each.
asio::awaitable<tcp::socket> connectTcp(const ServerAddress& server, error_code& ec) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket socket(ex);
    const auto endpoints = co_await resolve<tcp>(server, ec);
    if (ec)
        co_return socket;
    {
        // The inner scope ends the watchdog before the socket is moved out to the caller, as the
        // callback refers to the local one.
        Watchdog dog(ex, kConnectTimeout, [&socket] {
            error_code ignored;
            socket.close(ignored);
        });
        co_await connectEach(socket, endpoints, ec);
        timeoutAware(dog, ec);
    }
    if (!ec)
        socket.set_option(tcp::no_delay(true), ec);
    co_return socket;
}

asio::awaitable<udp::endpoint> resolveUdp(const ServerAddress& server, error_code& ec) {
    const auto results = co_await resolve<udp>(server, ec);
    if (ec)
        co_return udp::endpoint{};
    // A lookup can succeed and still yield no address; without this check front() would be called
    // on an empty list.
    if (results.empty()) {
        ec = asio::error::host_not_found;
        co_return udp::endpoint{};
    }
    co_return results.front();
}

asio::awaitable<void> readUntil(ProxyStream& stream, std::vector<std::uint8_t>& buf,
                                std::size_t limit,
                                const std::function<bool(const std::vector<std::uint8_t>&)>& done,
                                error_code& ec) {
    ec = {};
    while (!done(buf)) {
        if (buf.size() >= limit) {
            ec = ProtocolError::BadReply;
            co_return;
        }
        const std::size_t at = buf.size();
        buf.resize(limit);
        const std::size_t n =
            co_await stream.readSome(asio::buffer(buf.data() + at, limit - at), ec);
        buf.resize(at + n);
        if (ec == asio::error::eof)
            ec = ProtocolError::BadReply;  // the answer was cut short
        if (ec)
            co_return;
    }
}

std::size_t takeHeld(std::vector<std::uint8_t>& held, std::size_t& pos,
                     asio::mutable_buffer buffer) {
    const std::size_t n = std::min(buffer.size(), held.size() - pos);
    std::memcpy(buffer.data(), held.data() + pos, n);
    pos += n;
    if (pos == held.size()) {
        held = {};
        pos = 0;
    }
    return n;
}

PrefixedStream::PrefixedStream(std::unique_ptr<ProxyStream> lower, std::vector<std::uint8_t> prefix)
    : lower_(std::move(lower)), prefix_(std::move(prefix)) {}

asio::awaitable<std::size_t> PrefixedStream::readSome(asio::mutable_buffer buffer, error_code& ec) {
    ec = {};
    if (pos_ < prefix_.size() && buffer.size() > 0)
        co_return takeHeld(prefix_, pos_, buffer);
    co_return co_await lower_->readSome(buffer, ec);
}

asio::awaitable<void> PrefixedStream::writeAll(asio::const_buffer buffer, error_code& ec) {
    co_await lower_->writeAll(buffer, ec);
}

asio::awaitable<void> PrefixedStream::shutdownWrite(error_code& ec) {
    co_await lower_->shutdownWrite(ec);
}

void PrefixedStream::close() {
    lower_->close();
}

asio::awaitable<std::size_t> AnswerWatch::readSome(asio::mutable_buffer buffer, error_code& ec) {
    const std::size_t n = co_await lower_->readSome(buffer, ec);
    if (n > 0)
        answered_ = true;
    else if (ec == asio::error::eof && !answered_)
        ec = ProtocolError::NoResponse;
    co_return n;
}

asio::awaitable<void> AnswerWatch::writeAll(asio::const_buffer buffer, error_code& ec) {
    co_await lower_->writeAll(buffer, ec);
}

asio::awaitable<void> AnswerWatch::shutdownWrite(error_code& ec) {
    co_await lower_->shutdownWrite(ec);
}

void AnswerWatch::close() {
    lower_->close();
}

asio::awaitable<void> AnswerWatch::waitReadable(error_code& ec) {
    co_await lower_->waitReadable(ec);
}

std::unique_ptr<ProxyStream> continueAfter(std::unique_ptr<ProxyStream> lower,
                                           std::vector<std::uint8_t> leftover) {
    if (leftover.empty())
        return lower;
    return std::make_unique<PrefixedStream>(std::move(lower), std::move(leftover));
}

}  // namespace clash::protocol
