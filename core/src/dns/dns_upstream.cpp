#include "dns/dns_upstream.h"

#include "dns/dns_stream.h"
#include "os/file_limit.h"
#include "os/socket_protect.h"
#include "outbound/tcp_stream.h"
#include "protocol/h2_stream.h"
#include "protocol/protocol_error.h"
#include "protocol/tls_stream.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <cstring>
#include <memory>
#include <string>

namespace clash::dns {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;
using Transport = DnsUpstream::Transport;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxReply = 65535;

std::uint16_t idOf(const std::vector<std::uint8_t>& m) {
    return m.size() >= 2 ? static_cast<std::uint16_t>((m[0] << 8) | m[1]) : 0;
}

asio::awaitable<std::vector<std::uint8_t>> overUdp(const ResolvedUpstream& server,
                                                   const std::vector<std::uint8_t>& query,
                                                   error_code& ec) {
    udp::socket socket(co_await asio::this_coro::executor);
    const udp::endpoint to(server.address, server.spec.port);
    socket.open(to.protocol(), ec);
    if (!ec && os::takesListenerSlot(socket.native_handle(), ec))
        co_return std::vector<std::uint8_t>{};
    if (!ec && !os::protectSocket(socket.native_handle(), to.address()))
        ec = asio::error::access_denied;
    if (!ec)
        socket.connect(to, ec);
    if (ec)
        co_return std::vector<std::uint8_t>{};
    auto [se, sn] = co_await socket.async_send(asio::buffer(query), kTuple);
    (void)sn;
    if (se) {
        ec = se;
        co_return std::vector<std::uint8_t>{};
    }
    std::vector<std::uint8_t> buffer(kMaxReply);
    for (;;) {
        auto [re, n] = co_await socket.async_receive(asio::buffer(buffer), kTuple);
        if (re) {
            ec = re;
            co_return std::vector<std::uint8_t>{};
        }
        // Only a reply to this query (same id) counts; anything else is ignored.
        if (n >= 12 && static_cast<std::uint16_t>((buffer[0] << 8) | buffer[1]) == idOf(query)) {
            buffer.resize(n);
            co_return buffer;
        }
    }
}

asio::awaitable<tcp::socket> connectProtected(const ResolvedUpstream& server, error_code& ec) {
    tcp::socket socket(co_await asio::this_coro::executor);
    const tcp::endpoint to(server.address, server.spec.port);
    socket.open(to.protocol(), ec);
    if (!ec && os::takesListenerSlot(socket.native_handle(), ec))
        co_return socket;
    if (!ec && !os::protectSocket(socket.native_handle(), to.address()))
        ec = asio::error::access_denied;
    if (ec)
        co_return socket;
    auto [e] = co_await socket.async_connect(to, kTuple);
    ec = e;
    co_return socket;
}

// Reads exactly buffer.size() bytes from a stream.
asio::awaitable<void> readExactly(ProxyStream& s, asio::mutable_buffer buffer, error_code& ec) {
    std::size_t got = 0;
    while (got < buffer.size() && !ec)
        got += co_await s.readSome(buffer + got, ec);
}

// DNS over TLS: each message behind its two-byte length, as over TCP.
asio::awaitable<std::vector<std::uint8_t>> exchangeFramed(ProxyStream& tls,
                                                          const std::vector<std::uint8_t>& query,
                                                          error_code& ec) {
    if (query.size() > 0xffff) {
        ec = asio::error::message_size;
        co_return std::vector<std::uint8_t>{};
    }
    std::vector<std::uint8_t> out(2 + query.size());
    out[0] = static_cast<std::uint8_t>(query.size() >> 8);
    out[1] = static_cast<std::uint8_t>(query.size());
    std::copy(query.begin(), query.end(), out.begin() + 2);
    co_await tls.writeAll(asio::buffer(out), ec);
    std::array<std::uint8_t, 2> length{};
    if (!ec)
        co_await readExactly(tls, asio::buffer(length), ec);
    std::vector<std::uint8_t> reply(ec ? 0
                                       : static_cast<std::size_t>((length[0] << 8) | length[1]));
    if (!ec)
        co_await readExactly(tls, asio::buffer(reply), ec);
    if (ec)
        reply.clear();
    co_return reply;
}

// DNS over HTTPS: one POST of the query on an HTTP/2 connection, the reply as the body.
asio::awaitable<std::vector<std::uint8_t>> exchangeHttps(const ResolvedUpstream& server,
                                                         std::unique_ptr<ProxyStream> tls,
                                                         const std::vector<std::uint8_t>& query,
                                                         error_code& ec) {
    codec::H2Tunnel::Request request;
    request.method = "POST";
    request.authority =
        server.spec.host +
        (server.spec.port == 443 ? std::string() : ":" + std::to_string(server.spec.port));
    request.path = server.spec.path;
    request.headers = {{"content-type", "application/dns-message"},
                       {"accept", "application/dns-message"},
                       {"content-length", std::to_string(query.size())}};
    protocol::H2Stream h2(std::move(tls), request, false);
    co_await h2.start(ec);
    if (!ec)
        co_await h2.writeAll(asio::buffer(query), ec);
    if (!ec)
        co_await h2.shutdownWrite(ec);
    std::vector<std::uint8_t> reply;
    std::array<std::uint8_t, 4096> buf{};
    while (!ec) {
        const std::size_t n = co_await h2.readSome(asio::buffer(buf), ec);
        reply.insert(reply.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        if (reply.size() > kMaxReply) {
            ec = asio::error::message_size;
            break;
        }
    }
    if (ec != asio::error::eof) {
        if (ec == protocol::ProtocolError::Refused)
            ec = asio::error::connection_refused;  // not a 200
        co_return std::vector<std::uint8_t>{};
    }
    ec = {};
    co_return reply;
}

asio::awaitable<std::vector<std::uint8_t>> overStream(const ResolvedUpstream& server,
                                                      const std::vector<std::uint8_t>& query,
                                                      error_code& ec) {
    tcp::socket socket = co_await connectProtected(server, ec);
    if (ec)
        co_return std::vector<std::uint8_t>{};
    if (server.spec.transport == Transport::Tcp) {
        co_await writeFramed(socket, query, ec);
        if (ec)
            co_return std::vector<std::uint8_t>{};
        co_return co_await readFramed(socket, ec);
    }
    protocol::TlsOptions options;
    const bool https = server.spec.transport == Transport::Https;
    if (https)
        options.alpn = {"h2"};
    auto tls = co_await protocol::tlsConnect(std::make_unique<TcpStream>(std::move(socket)),
                                             protocol::TlsClientContext::shared(), options,
                                             server.spec.host, ec);
    if (ec || !tls)
        co_return std::vector<std::uint8_t>{};
    if (!https)
        co_return co_await exchangeFramed(*tls, query, ec);
    if (tls->alpn() != "h2") {
        ec = asio::error::no_protocol_option;  // the server does not speak HTTP/2
        co_return std::vector<std::uint8_t>{};
    }
    co_return co_await exchangeHttps(server, std::move(tls), query, ec);
}

}  // namespace

asio::awaitable<std::vector<std::uint8_t>> askUpstream(const ResolvedUpstream& server,
                                                       const std::vector<std::uint8_t>& query,
                                                       std::chrono::milliseconds timeout,
                                                       error_code& ec) {
    using namespace asio::experimental::awaitable_operators;
    ec = {};
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    auto work = server.spec.transport == Transport::Udp ? overUdp(server, query, ec)
                                                        : overStream(server, query, ec);
    auto result = co_await (std::move(work) || timer.async_wait(kTuple));
    if (result.index() == 1) {
        ec = asio::error::timed_out;
        co_return std::vector<std::uint8_t>{};
    }
    auto reply = std::move(std::get<0>(result));
    if (!ec && (reply.size() < 12 || idOf(reply) != idOf(query))) {
        ec = asio::error::message_size;
        reply.clear();
    }
    co_return reply;
}

}  // namespace clash::dns
