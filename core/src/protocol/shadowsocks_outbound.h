// A Shadowsocks AEAD server: TCP tunnels, and UDP packets when `udp` is on.
#pragma once

#include "codec/shadowsocks.h"
#include "protocol/proxy_outbound.h"

namespace clash::protocol {

class ShadowsocksOutbound final : public ProxyOutbound {
public:
    struct Options {
        ServerAddress server;
        codec::SsCipher cipher = codec::SsCipher::Aes128Gcm;
        std::string password;
        bool udp = false;
    };

    ShadowsocksOutbound(std::string name, Options options);
    std::string_view typeName() const override { return "Shadowsocks"; }
    bool supportsUdp() const override { return options_.udp; }
    asio::awaitable<std::unique_ptr<ProxyStream>> openTcp(std::unique_ptr<ProxyStream> base,
                                                          const Metadata& md,
                                                          error_code& ec) override;
    // Datagrams go to the server from a socket of our own, so there are none through a
    // dialer-proxy (operation_not_supported).
    asio::awaitable<std::unique_ptr<PacketConn>> listenUdp(const Metadata& md,
                                                           std::vector<std::string>& chains,
                                                           error_code& ec) override;

private:
    Options options_;
    std::vector<std::uint8_t> masterKey_;
};

}  // namespace clash::protocol
