// A Shadowsocks AEAD server: TCP tunnels (through simple-obfs or v2ray-plugin framing when a
// plugin is named), and UDP packets when `udp` is on (never through the plugin, which carries
// only TCP).
#pragma once

#include "codec/shadowsocks.h"
#include "protocol/proxy_outbound.h"
#include "protocol/stream_layers.h"

#include <optional>

namespace clash::protocol {

class ShadowsocksOutbound final : public ProxyOutbound {
public:
    struct Plugin {
        enum class Kind { None, ObfsHttp, ObfsTls, V2ray };
        Kind kind = Kind::None;
        std::string host = "bing.com";  // obfs: the name the framing shows
        StreamLayers layers;            // v2ray-plugin: its WebSocket, with or without TLS
        bool mux = false;               // v2ray-plugin: one Mux.Cool session over it
    };

    struct Options {
        ServerAddress server;
        codec::SsCipher cipher = codec::SsCipher::Aes128Gcm;
        std::string password;
        bool udp = false;
        Plugin plugin;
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
    asio::awaitable<std::unique_ptr<ProxyStream>> openPlugin(std::unique_ptr<ProxyStream> base,
                                                             error_code& ec);

    Options options_;
    std::vector<std::uint8_t> masterKey_;
    std::optional<LayerOpener> pluginLayers_;
};

}  // namespace clash::protocol
