// A VLESS server (`type: vless`, no flow): the request header with the user id in front of the
// tunnel, the server's short response header in front of its bytes, raw bytes otherwise; UDP as
// length-prefixed datagrams in a tunnel per destination; over the stream layers the profile names.
#pragma once

#include "protocol/proxy_outbound.h"
#include "protocol/stream_layers.h"

#include <array>

namespace clash::protocol {

class VlessOutbound final : public ProxyOutbound {
public:
    struct Options {
        ServerAddress server;
        std::array<std::uint8_t, 16> uuid{};
        StreamLayers layers;
        bool udp = false;
    };

    VlessOutbound(std::string name, Options options);
    std::string_view typeName() const override { return "Vless"; }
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
                                                       std::uint8_t command,
                                                       const Destination& dest, error_code& ec);

    Options options_;
    LayerOpener layers_;
};

}  // namespace clash::protocol
