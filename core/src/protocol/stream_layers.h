// The layers between a proxy protocol and the stream to its server, as a profile's `tls` and
// `network` choose them: optional TLS, then the raw stream (tcp), a WebSocket (ws), an HTTP/2
// stream (h2), a fake HTTP exchange ahead of the raw stream (http) or a gRPC stream (grpc).
// VMess, VLESS and Trojan share them; the Shadowsocks v2ray-plugin is the same WebSocket.
#pragma once

#include "protocol/tls_stream.h"

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace clash::protocol {

enum class Network { Tcp, Ws, H2, Http, Grpc };

struct WsOptions {
    std::string path = "/";
    std::vector<std::pair<std::string, std::string>> headers;  // a Host among them names the host
    // Up to this many of the first bytes written travel base64url-encoded in the header named
    // earlyDataHeader of the upgrade request, saving a round trip; 0: none.
    std::size_t maxEarlyData = 0;
    std::string earlyDataHeader = "Sec-WebSocket-Protocol";
};

struct H2Options {
    std::vector<std::string> hosts;  // one is picked per connection; empty: the server's name
    std::string path = "/";
};

struct HttpOptions {
    std::string method = "GET";
    std::vector<std::string> paths{"/"};  // one is picked per connection
    // Each header's values: one is picked per connection.
    std::vector<std::pair<std::string, std::vector<std::string>>> headers;
};

struct GrpcOptions {
    std::string serviceName = "GunService";
};

struct StreamLayers {
    bool tls = false;
    TlsOptions tlsOptions;
    Network network = Network::Tcp;
    WsOptions ws;
    H2Options h2;
    HttpOptions http;
    GrpcOptions grpc;
};

// Opens the layers over `base`, a stream connected to `server`. HTTP/2 and gRPC offer "h2" by
// ALPN unless the profile names protocols. Handshakes are bounded by kHandshakeTimeout.
class LayerOpener {
public:
    LayerOpener(StreamLayers layers, ServerAddress server);
    const StreamLayers& layers() const { return layers_; }

    asio::awaitable<std::unique_ptr<ProxyStream>> open(std::unique_ptr<ProxyStream> base,
                                                       error_code& ec) const;
    // open(), then the protocol's request header, sent at once so that a server that speaks first
    // can answer before the client has written anything.
    asio::awaitable<std::unique_ptr<ProxyStream>> openWith(std::unique_ptr<ProxyStream> base,
                                                           std::span<const std::uint8_t> header,
                                                           error_code& ec) const;

private:
    StreamLayers layers_;
    ServerAddress server_;
    std::shared_ptr<const TlsClientContext> tlsContext_;
};

}  // namespace clash::protocol
