// A proxy of a kind this core does not build (ssr, snell, hysteria2, tuic, wireguard, ...), or of
// a kind it builds but with an extension it does not speak (VLESS's flow, REALITY, another
// transport or plugin). It is listed with its type, so that a subscription carrying a few of them
// still loads and every other proxy works; each connection and delay test through it fails,
// saying why.
#pragma once

#include "outbound/outbound.h"

#include <string>

namespace clash {

class UnsupportedOutbound final : public Outbound {
public:
    // `type` as the profile writes it ("ssr"); `feature`, when given, names what of a built kind
    // is missing ("flow 'xtls-rprx-vision'") and the reason names it instead of the type.
    UnsupportedOutbound(std::string name, std::string type, std::string feature = {});

    // The kind as Clash's controller names it ("ShadowsocksR"), or the written type.
    std::string_view typeName() const override { return shownType_; }
    // "type 'ssr' is not supported", "flow 'xtls-rprx-vision' is not supported".
    std::string reason() const;

    asio::awaitable<std::unique_ptr<ProxyStream>> dialTcp(const Metadata& md,
                                                          std::vector<std::string>& chains,
                                                          error_code& ec) override;
    asio::awaitable<std::unique_ptr<PacketConn>> listenUdp(const Metadata& md,
                                                           std::vector<std::string>& chains,
                                                           error_code& ec) override;

private:
    std::string type_;
    std::string feature_;
    std::string shownType_;
    error_code error_;
};

// An error whose message is "type '<type>' is not supported". Its category lives as long as the
// process: log lines and connection records may outlive the configuration that made it.
error_code unsupportedTypeError(std::string_view type);

// Why `built`, what the factory made of a proxy of `type` (null: nothing), fails every
// connection; empty for a proxy this core builds.
std::string unsupportedReason(const Outbound* built, std::string_view type);

}  // namespace clash
