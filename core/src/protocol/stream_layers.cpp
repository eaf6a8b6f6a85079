#include "protocol/stream_layers.h"

namespace clash::protocol {

LayerOpener::LayerOpener(StreamLayers layers, ServerAddress server)
    : layers_(std::move(layers)), server_(std::move(server)) {
    if (layers_.tls) {
        tlsContext_ = TlsClientContext::shared();
        const bool http2 = layers_.network == Network::H2 || layers_.network == Network::Grpc;
        if (http2 && layers_.tlsOptions.alpn.empty())
            layers_.tlsOptions.alpn = {"h2"};
    }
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
    switch (layers_.network) {
        case Network::Tcp:
            break;
        case Network::Ws:
        case Network::H2:
        case Network::Http:
        case Network::Grpc:
            ec = asio::error::operation_not_supported;
            co_return nullptr;
    }
    co_return base;
}

}  // namespace clash::protocol
