/*
 * Provides what the outbounds share: name lookup, TCP connect, TLS setup and the plain and TLS
 * tunnel streams. A server address becomes endpoints, then a connected socket, which may go
 * through a TLS handshake before it is wrapped as a stream. Slow steps are bounded by a Watchdog
 * that closes or cancels the object being waited on, after which the resulting error is turned
 * into Timeout. Streams may start with leftover bytes read during a proxy handshake, and these are
 * delivered before anything from the socket.
 */
#include "protocol/transport.h"

#include "common/resolve_hook.h"
#include "os/trust_store.h"
#include "outbound/tcp_stream.h"

#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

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

namespace {

// The error a caller sees when the watchdog closed the socket under it.
void timeoutAware(const Watchdog& dog, error_code& ec) {
    if (dog.expired())
        ec = ProtocolError::Timeout;
}

// Tries three ways in order: an address literal needs no lookup, an installed hook replaces the
// system resolver, and otherwise the system resolver is asked. Both lookups are limited by
// kConnectTimeout. The list can be empty without an error.
template <class Protocol>
asio::awaitable<std::vector<typename Protocol::endpoint>> resolve(const ServerAddress& server,
                                                                  error_code& ec) {
    using Endpoint = typename Protocol::endpoint;
    std::vector<Endpoint> out;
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
        // Whichever finishes first cancels the other, and index 1 means that the timer won. A hook
        // that returns with ec set also ends the race, and its error is passed on. as_tuple makes
        // the timer return its error as a value instead of throwing.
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

std::shared_ptr<asio::ssl::context> makeTlsContext(const TlsOptions& options) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    // With the older versions switched off, TLS 1.2 is the lowest that can be negotiated.
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1);
    if (options.skipCertVerify) {
        ctx->set_verify_mode(asio::ssl::verify_none);
    } else {
        error_code ec;
        os::useSystemTrust(*ctx, ec);  // an empty store just fails every handshake
        ctx->set_verify_mode(asio::ssl::verify_peer);
    }
    if (!options.alpn.empty()) {
        std::vector<unsigned char> wire;
        for (const auto& p : options.alpn) {
            // ALPN stores each name behind a single length byte, so "h2" becomes 2, 'h', '2'.
            // Empty names and those over 255 bytes have no valid encoding and are left out.
            if (p.empty() || p.size() > 255)
                continue;
            wire.push_back(static_cast<unsigned char>(p.size()));
            wire.insert(wire.end(), p.begin(), p.end());
        }
        SSL_CTX_set_alpn_protos(ctx->native_handle(), wire.data(),
                                static_cast<unsigned>(wire.size()));
    }
    return ctx;
}

// Takes over the socket and returns the stream even when the handshake failed; ec decides whether
// it may be used. A configured SNI replaces the server's host name both in the greeting and in the
// certificate check.
asio::awaitable<std::unique_ptr<TlsStream>> tlsHandshake(tcp::socket socket,
                                                         asio::ssl::context& ctx,
                                                         const TlsOptions& options,
                                                         const std::string& serverHost,
                                                         error_code& ec) {
    auto ex = co_await asio::this_coro::executor;
    auto stream = std::make_unique<TlsStream>(std::move(socket), ctx);
    const std::string name = options.sni.empty() ? serverHost : options.sni;
    error_code parseEc;
    asio::ip::make_address(name, parseEc);
    const bool nameIsAddress = !parseEc;
    // The TLS server name extension allows only host names, so an address literal is not sent. It
    // is still used for the certificate check below.
    if (!nameIsAddress && !name.empty())
        SSL_set_tlsext_host_name(stream->native_handle(), name.c_str());
    if (!options.skipCertVerify) {
        stream->set_verify_mode(asio::ssl::verify_peer);
        stream->set_verify_callback(asio::ssl::host_name_verification(name));
    }
    {
        TlsStream* raw = stream.get();
        Watchdog dog(ex, kHandshakeTimeout, [raw] {
            error_code ignored;
            raw->lowest_layer().close(ignored);
        });
        co_await stream->async_handshake(asio::ssl::stream_base::client,
                                         asio::redirect_error(asio::use_awaitable, ec));
        timeoutAware(dog, ec);
    }
    co_return stream;
}

// ---- TcpProxyStream ----

namespace {
// Copies the next leftover bytes. With 15 left and a buffer of 10, two calls give 10 and 5; the
// second empties the vector, which is how readSome knows to turn to the socket.
std::size_t takeLeftover(std::vector<std::uint8_t>& leftover, std::size_t& pos,
                         asio::mutable_buffer buffer) {
    const std::size_t n = std::min(buffer.size(), leftover.size() - pos);
    std::memcpy(buffer.data(), leftover.data() + pos, n);
    pos += n;
    if (pos == leftover.size()) {
        leftover = {};
        pos = 0;
    }
    return n;
}
}  // namespace

TcpProxyStream::TcpProxyStream(tcp::socket socket, std::vector<std::uint8_t> leftover)
    : socket_(std::move(socket)), leftover_(std::move(leftover)) {}

asio::awaitable<std::size_t> TcpProxyStream::readSome(asio::mutable_buffer buffer, error_code& ec) {
    ec = {};
    if (!leftover_.empty() && buffer.size() > 0)
        co_return takeLeftover(leftover_, leftoverPos_, buffer);
    co_return co_await socket_.async_read_some(buffer,
                                               asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> TcpProxyStream::writeAll(asio::const_buffer buffer, error_code& ec) {
    ec = {};
    co_await asio::async_write(socket_, buffer, asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> TcpProxyStream::shutdownWrite(error_code& ec) {
    ec = {};
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    co_return;
}

void TcpProxyStream::close() {
    error_code ignored;
    socket_.close(ignored);
}

// The leftover logic is needed only when bytes followed the handshake; otherwise the ordinary
// TcpStream does.
std::unique_ptr<ProxyStream> plainTunnel(tcp::socket socket, std::vector<std::uint8_t> leftover) {
    if (leftover.empty())
        return std::make_unique<TcpStream>(std::move(socket));
    return std::make_unique<TcpProxyStream>(std::move(socket), std::move(leftover));
}

// ---- TlsProxyStream ----

TlsProxyStream::TlsProxyStream(std::unique_ptr<TlsStream> stream,
                               std::vector<std::uint8_t> leftover)
    : stream_(std::move(stream)), leftover_(std::move(leftover)) {
    // For readNow: a synchronous read must stop when the socket is empty. Asio's asynchronous
    // operations do not depend on this mode.
    error_code ignored;
    stream_->next_layer().non_blocking(true, ignored);
}

// One read_some returns at most one record's data, so the loop goes on until the buffer is full or
// the stream reports would_block, an end or an error.
std::size_t TlsProxyStream::readNow(asio::mutable_buffer buffer, error_code& ec) {
    std::size_t got = 0;
    while (got < buffer.size()) {
        got += stream_->read_some(buffer + got, ec);
        if (ec)
            break;
    }
    // Data and an error cannot both be reported, so the data goes first. If 300 bytes were read
    // before would_block, the caller gets 300 and no error.
    if (got > 0)
        ec = {};  // an end or error comes again with the next read
    return got;
}

asio::awaitable<std::size_t> TlsProxyStream::readSome(asio::mutable_buffer buffer, error_code& ec) {
    ec = {};
    if (!leftover_.empty() && buffer.size() > 0)
        co_return takeLeftover(leftover_, leftoverPos_, buffer);
    // Records already received and those the socket holds now are taken without a suspension
    // (an operation that completes at once resumes this coroutine through the scheduler, which
    // hands the stream to another thread for every record); only an empty socket suspends.
    std::size_t n = readNow(buffer, ec);
    // Reached only when nothing was read, because readNow clears the error once it has bytes. The
    // asynchronous read can therefore start at the front of the buffer.
    if (ec == asio::error::would_block || ec == asio::error::try_again)
        n = co_await stream_->async_read_some(buffer,
                                              asio::redirect_error(asio::use_awaitable, ec));
    // A peer that closes TCP without close_notify still ends the stream.
    if (ec == asio::ssl::error::stream_truncated)
        ec = asio::error::eof;
    co_return n;
}

asio::awaitable<void> TlsProxyStream::writeAll(asio::const_buffer buffer, error_code& ec) {
    ec = {};
    co_await asio::async_write(*stream_, buffer, asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> TlsProxyStream::shutdownWrite(error_code& ec) {
    ec = {};
    co_return;
}

// Closes the TCP socket directly, without a TLS closing exchange, so it never waits for the peer;
// pending operations are aborted.
void TlsProxyStream::close() {
    error_code ignored;
    stream_->lowest_layer().close(ignored);
}

}  // namespace clash::protocol
