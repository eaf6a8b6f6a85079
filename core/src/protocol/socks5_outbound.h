// An upstream SOCKS5 server: CONNECT for TCP, UDP ASSOCIATE for datagrams (when `udp` is on),
// with optional username/password authentication, optionally inside TLS.
#pragma once

#include "protocol/proxy_outbound.h"
#include "protocol/tls_stream.h"

namespace clash::protocol {

class Socks5Outbound final : public ProxyOutbound {
public:
    struct Options {
        ServerAddress server;
        std::string username;  // empty: no authentication offered
        std::string password;
        bool udp = false;
        bool tls = false;
        TlsOptions tlsOptions;
    };

    Socks5Outbound(std::string name, Options options);
    std::string_view typeName() const override { return "Socks5"; }
    bool supportsUdp() const override { return options_.udp; }
    asio::awaitable<std::unique_ptr<ProxyStream>> openTcp(std::unique_ptr<ProxyStream> base,
                                                          const Metadata& md,
                                                          error_code& ec) override;
    // The association's datagrams go to the server's relay address from a socket of our own, so
    // there is none through a dialer-proxy (operation_not_supported).
    asio::awaitable<std::unique_ptr<PacketConn>> listenUdp(const Metadata& md,
                                                           std::vector<std::string>& chains,
                                                           error_code& ec) override;

private:
    // TLS when asked for, then greeting, authentication and one request; returns the bound
    // address of the reply, and in `leftover` any bytes that followed it.
    asio::awaitable<Destination> handshake(std::unique_ptr<ProxyStream>& stream, std::uint8_t cmd,
                                           const Destination& dest,
                                           std::vector<std::uint8_t>& leftover, error_code& ec);

    Options options_;
    std::shared_ptr<const TlsClientContext> tlsContext_;
};

}  // namespace clash::protocol
