// A VMess server (`type: vmess`): the AEAD header when alterId is 0, the legacy header under one
// of the user's alter ids otherwise; body ciphers aes-128-gcm, chacha20-poly1305 or none ("auto"
// picks aes-128-gcm, with padding); TCP, and UDP in a tunnel per destination; over the stream
// layers the profile names (TLS, ws, h2, http, grpc).
#pragma once

#include "codec/vmess.h"
#include "protocol/proxy_outbound.h"
#include "protocol/stream_layers.h"

namespace clash::protocol {

class VmessStream;

class VmessOutbound final : public ProxyOutbound {
public:
    struct Options {
        ServerAddress server;
        codec::vmess::Bytes16 uuid{};
        std::size_t alterId = 0;
        codec::vmess::Security security = codec::vmess::Security::Aes128Gcm;
        bool padding = false;  // global padding ("auto")
        StreamLayers layers;
        bool udp = false;
    };

    VmessOutbound(std::string name, Options options);
    std::string_view typeName() const override { return "Vmess"; }
    bool supportsUdp() const override { return options_.udp; }
    bool udpInStream() const override { return true; }
    asio::awaitable<std::unique_ptr<ProxyStream>> openTcp(std::unique_ptr<ProxyStream> base,
                                                          const Metadata& md,
                                                          error_code& ec) override;
    asio::awaitable<std::unique_ptr<PacketConn>> openUdp(std::unique_ptr<ProxyStream> base,
                                                         const Metadata& md,
                                                         error_code& ec) override;

private:
    asio::awaitable<std::unique_ptr<VmessStream>> open(std::unique_ptr<ProxyStream> base,
                                                       codec::vmess::Command command,
                                                       const Destination& dest, error_code& ec);

    Options options_;
    codec::vmess::UserId user_;
    std::vector<codec::vmess::UserId> alterIds_;
    LayerOpener layers_;
};

}  // namespace clash::protocol
