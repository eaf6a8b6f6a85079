// A Trojan server: TLS (and the transport the profile names), then the password hash and the
// target; UDP frames over the same stream when `udp` is on.
#pragma once

#include "protocol/proxy_outbound.h"
#include "protocol/stream_layers.h"

namespace clash::protocol {

class TrojanOutbound final : public ProxyOutbound {
public:
    struct Options {
        ServerAddress server;
        std::string password;
        StreamLayers layers;  // TLS always
        bool udp = false;
    };

    TrojanOutbound(std::string name, Options options);
    std::string_view typeName() const override { return "Trojan"; }
    bool supportsUdp() const override { return options_.udp; }
    bool udpInStream() const override { return true; }
    asio::awaitable<std::unique_ptr<ProxyStream>> openTcp(std::unique_ptr<ProxyStream> base,
                                                          const Metadata& md,
                                                          error_code& ec) override;
    asio::awaitable<std::unique_ptr<PacketConn>> openUdp(std::unique_ptr<ProxyStream> base,
                                                         const Metadata& md,
                                                         error_code& ec) override;

private:
    asio::awaitable<std::unique_ptr<ProxyStream>> open(std::unique_ptr<ProxyStream> base,
                                                       std::uint8_t cmd, const Destination& dest,
                                                       error_code& ec);

    Options options_;
    std::string hash_;
    LayerOpener layers_;
};

}  // namespace clash::protocol
