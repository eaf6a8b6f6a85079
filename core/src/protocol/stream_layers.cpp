/*
 * Stacks the configured transport layers on a connected stream, innermost first: TLS if enabled,
 * then the chosen network. Each layer takes ownership of the one below, and the caller gets the
 * outermost. The first error abandons the stack and yields null. Opening changes no member, so one
 * opener can serve many connections.
 */
#include "protocol/stream_layers.h"

#include "protocol/h2_stream.h"
#include "protocol/ws_stream.h"

namespace clash::protocol {

LayerOpener::LayerOpener(StreamLayers layers, ServerAddress server)
    : layers_(std::move(layers)), server_(std::move(server)) {
    if (layers_.tls) {
        tlsContext_ = TlsClientContext::shared();
        const bool http2 = layers_.network == Network::H2 || layers_.network == Network::Grpc;
        // Filled in once here, since open() is const; a configured protocol list is left as it is.
        if (http2 && layers_.tlsOptions.alpn.empty())
            layers_.tlsOptions.alpn = {"h2"};
    }
}

asio::awaitable<std::unique_ptr<ProxyStream>> LayerOpener::openWith(
    std::unique_ptr<ProxyStream> base, std::span<const std::uint8_t> header, error_code& ec) const {
    auto stream = co_await open(std::move(base), ec);
    if (ec)
        co_return nullptr;
    // Runs after the layers are up, so the header passes through them like any later write.
    co_await stream->writeAll(asio::buffer(header.data(), header.size()), ec);
    if (ec)
        co_return nullptr;
    co_return stream;
}

asio::awaitable<std::unique_ptr<ProxyStream>> LayerOpener::open(std::unique_ptr<ProxyStream> base,
                                                                error_code& ec) const {
    ec = {};
    if (layers_.tls) {
        base =
            co_await tlsConnect(std::move(base), tlsContext_, layers_.tlsOptions, server_.host, ec);
        if (ec)
            co_return nullptr;
    }
    // The name the server is asked for: the TLS name when one is set, else the server's.
    const std::string& host =
        layers_.tlsOptions.sni.empty() ? server_.host : layers_.tlsOptions.sni;
    switch (layers_.network) {
        case Network::Tcp:
            co_return base;
        case Network::Ws: {
            auto ws = std::make_unique<WsStream>(std::move(base), host, layers_.ws);
            co_await ws->start(ec);
            if (ec)
                co_return nullptr;
            co_return ws;
        }
        case Network::Http:
            // Nothing is awaited for this layer here. The callback owns copies of the options and
            // host, so it does not depend on this opener or on the local reference staying alive.
            co_return std::make_unique<HttpHeaderStream>(
                std::move(base),
                [options = layers_.http, host](std::size_t) {
                    return httpTransportHead(options, host);
                },
                false);
        case Network::H2:
        case Network::Grpc: {
            // gRPC runs over the same HTTP/2 stream class; the request and the last argument tell
            // the two apart.
            auto h2 = std::make_unique<H2Stream>(std::move(base), h2Request(layers_, host),
                                                 layers_.network == Network::Grpc);
            co_await h2->start(ec);
            if (ec)
                co_return nullptr;
            co_return h2;
        }
    }
    // Reached only when the network value matches none of the cases above.
    ec = asio::error::operation_not_supported;
    co_return nullptr;
}

}  // namespace clash::protocol
