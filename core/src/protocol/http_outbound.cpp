/*
 * Opens a tunnel through an HTTP proxy. dialTcp connects to the proxy, adds a TLS layer if
 * configured, and runs the same CONNECT exchange over either kind of stream through
 * connectThrough. Bytes of the tunnel that arrive together with the reply header travel as
 * `leftover` into the resulting stream, since they are no longer in the socket. A watchdog bounds
 * the exchange by closing the connection.
 */
#include "protocol/http_outbound.h"

#include "codec/http_connect.h"
#include "protocol/protocol_error.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

namespace clash::protocol {

namespace {

constexpr std::size_t kMaxResponseHeader = 16 * 1024;

// Sends CONNECT and reads the answer; returns the bytes that followed the header.
template <class Stream>
asio::awaitable<std::vector<std::uint8_t>> connectThrough(Stream& stream, const Metadata& md,
                                                          const HttpOutbound::Options& options,
                                                          error_code& ec) {
    // A named local, because the buffer only points at the text, which must live until the write
    // completes.
    const std::string request =
        codec::httpConnectRequest(md.destination, options.username, options.password);
    co_await asio::async_write(stream, asio::buffer(request),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
        co_return std::vector<std::uint8_t>{};

    codec::HttpConnectResponse response;
    auto status = codec::HttpConnectResponse::Status::NeedMore;
    std::size_t consumed = 0;
    std::vector<std::uint8_t> buf;
    co_await readUntil(
        stream, buf, kMaxResponseHeader,
        [&](const std::vector<std::uint8_t>& b) {
            // `consumed` ends up as the length of the header within the buffer: with 60 bytes read
            // and a header of 39, the last 21 belong to the tunnel and are returned below.
            status = response.feed(b, consumed);
            return status != codec::HttpConnectResponse::Status::NeedMore;
        },
        ec);
    if (ec) {
        // A proxy that hangs up before finishing its header has given no valid answer.
        if (ec == asio::error::eof)
            ec = ProtocolError::BadReply;
        co_return std::vector<std::uint8_t>{};
    }
    if (status == codec::HttpConnectResponse::Status::Invalid) {
        ec = ProtocolError::BadReply;
    } else if (response.statusCode() == 407 || response.statusCode() == 401) {
        // 407 is the proxy's status for bad credentials; some proxies (tinyproxy) send 401.
        ec = ProtocolError::AuthFailed;
    } else if (response.statusCode() / 100 != 2) {
        // Any 2xx status opens the tunnel: 200 / 100 is 2, while 302 gives 3 and 503 gives 5.
        ec = ProtocolError::Refused;
    }
    if (ec)
        co_return std::vector<std::uint8_t>{};
    co_return std::vector<std::uint8_t>(buf.begin() + static_cast<std::ptrdiff_t>(consumed),
                                        buf.end());
}

}  // namespace

HttpOutbound::HttpOutbound(std::string name, Options options)
    : Outbound(std::move(name)), options_(std::move(options)) {
    // Built once and used by each dial. It stays null without TLS, so dialTcp may dereference it
    // only under the same option.
    if (options_.tls)
        tlsContext_ = makeTlsContext(options_.tlsOptions);
}

asio::awaitable<std::unique_ptr<ProxyStream>> HttpOutbound::dialTcp(
    const Metadata& md, std::vector<std::string>& chains, error_code& ec) {
    ec = {};
    auto ex = co_await asio::this_coro::executor;
    tcp::socket socket = co_await connectTcp(options_.server, ec);
    if (ec)
        co_return nullptr;

    std::unique_ptr<ProxyStream> result;
    if (options_.tls) {
        auto tls = co_await tlsHandshake(std::move(socket), *tlsContext_, options_.tlsOptions,
                                         options_.server.host, ec);
        if (ec)
            co_return nullptr;
        TlsStream* raw = tls.get();
        std::vector<std::uint8_t> leftover;
        {
            // Closing the socket makes the pending read or write fail, which resumes
            // connectThrough with an ordinary error; expired() then turns that into Timeout. The
            // inner block ends the watchdog before `tls` is moved, so `raw` stays valid for as
            // long as the callback may need it.
            Watchdog dog(ex, kHandshakeTimeout, [raw] {
                error_code ignored;
                raw->lowest_layer().close(ignored);
            });
            leftover = co_await connectThrough(*tls, md, options_, ec);
            if (dog.expired())
                ec = ProtocolError::Timeout;
        }
        if (ec)
            co_return nullptr;
        result = std::make_unique<TlsProxyStream>(std::move(tls), std::move(leftover));
    } else {
        std::vector<std::uint8_t> leftover;
        {
            // The callback refers to the local socket, so this watchdog too must be gone before
            // the socket is moved into the tunnel.
            Watchdog dog(ex, kHandshakeTimeout, [&socket] {
                error_code ignored;
                socket.close(ignored);
            });
            leftover = co_await connectThrough(socket, md, options_, ec);
            if (dog.expired())
                ec = ProtocolError::Timeout;
        }
        if (ec)
            co_return nullptr;
        result = plainTunnel(std::move(socket), std::move(leftover));
    }
    // Reached only on success, so a failed dial leaves `chains` as it was.
    chains.push_back(name());
    co_return result;
}

}  // namespace clash::protocol
