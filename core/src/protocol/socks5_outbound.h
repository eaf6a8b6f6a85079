// An upstream SOCKS5 server: CONNECT for TCP, UDP ASSOCIATE for datagrams (when `udp` is on),
// with optional username/password authentication.
#pragma once

#include "protocol/transport.h"

namespace clash::protocol {

class Socks5Outbound final : public Outbound {
public:
    struct Options {
        ServerAddress server;
        std::string username;  // empty: no authentication offered
        std::string password;
        bool udp = false;
    };

    Socks5Outbound(std::string name, Options options);
    std::string_view typeName() const override { return "Socks5"; }
    bool supportsUdp() const override { return options_.udp; }
    asio::awaitable<std::unique_ptr<ProxyStream>> dialTcp(const Metadata& md,
                                                          std::vector<std::string>& chains,
                                                          error_code& ec) override;
    asio::awaitable<std::unique_ptr<PacketConn>> listenUdp(const Metadata& md,
                                                           std::vector<std::string>& chains,
                                                           error_code& ec) override;

private:
    // Greeting, authentication and one request on a connected socket; returns the bound
    // address of the reply, and in `leftover` any bytes that followed it.
    asio::awaitable<Destination> handshake(tcp::socket& socket, std::uint8_t cmd,
                                           const Destination& dest,
                                           std::vector<std::uint8_t>& leftover, error_code& ec);

    Options options_;
};

}  // namespace clash::protocol
