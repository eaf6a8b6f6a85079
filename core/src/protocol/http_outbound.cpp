#include "protocol/http_outbound.h"

#include "codec/http_connect.h"
#include "protocol/protocol_error.h"

#include <boost/asio/this_coro.hpp>

namespace clash::protocol {

namespace {

constexpr std::size_t kMaxResponseHeader = 16 * 1024;

// Sends CONNECT and reads the answer; returns the bytes that followed the header.
asio::awaitable<std::vector<std::uint8_t>> connectThrough(ProxyStream& stream, const Metadata& md,
                                                          const HttpOutbound::Options& options,
                                                          error_code& ec) {
    const std::string request =
        codec::httpConnectRequest(md.destination, options.username, options.password);
    co_await stream.writeAll(asio::buffer(request), ec);
    if (ec)
        co_return std::vector<std::uint8_t>{};

    codec::HttpConnectResponse response;
    auto status = codec::HttpConnectResponse::Status::NeedMore;
    std::size_t consumed = 0;
    std::vector<std::uint8_t> buf;
    co_await readUntil(
        stream, buf, kMaxResponseHeader,
        [&](const std::vector<std::uint8_t>& b) {
            status = response.feed(b, consumed);
            return status != codec::HttpConnectResponse::Status::NeedMore;
        },
        ec);
    if (ec)
        co_return std::vector<std::uint8_t>{};
    if (status == codec::HttpConnectResponse::Status::Invalid) {
        ec = ProtocolError::BadReply;
    } else if (response.statusCode() == 407 || response.statusCode() == 401) {
        // 407 is the proxy's status for bad credentials; some proxies (tinyproxy) send 401.
        ec = ProtocolError::AuthFailed;
    } else if (response.statusCode() / 100 != 2) {
        ec = ProtocolError::Refused;
    }
    if (ec)
        co_return std::vector<std::uint8_t>{};
    co_return std::vector<std::uint8_t>(buf.begin() + static_cast<std::ptrdiff_t>(consumed),
                                        buf.end());
}

}  // namespace

HttpOutbound::HttpOutbound(std::string name, Options options)
    : ProxyOutbound(std::move(name), options.server), options_(std::move(options)) {
    if (options_.tls)
        tlsContext_ = TlsClientContext::shared();
}

asio::awaitable<std::unique_ptr<ProxyStream>> HttpOutbound::openTcp(
    std::unique_ptr<ProxyStream> base, const Metadata& md, error_code& ec) {
    ec = {};
    if (options_.tls) {
        base = co_await tlsConnect(std::move(base), tlsContext_, options_.tlsOptions,
                                   options_.server.host, ec);
        if (ec)
            co_return nullptr;
    }
    std::vector<std::uint8_t> leftover;
    {
        HandshakeWatchdog dog(co_await asio::this_coro::executor, *base);
        leftover = co_await connectThrough(*base, md, options_, ec);
        dog.finish(ec);
    }
    if (ec)
        co_return nullptr;
    co_return continueAfter(std::move(base), std::move(leftover));
}

}  // namespace clash::protocol
