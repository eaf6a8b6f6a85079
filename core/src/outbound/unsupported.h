// A proxy of a kind this core does not build (ssr, snell, hysteria2, tuic, wireguard, ...). It is
// listed with its type, so that a subscription carrying a few of them still loads and every other
// proxy works; each connection and delay test through it fails, saying why.
#pragma once

#include "outbound/outbound.h"

#include <string>

namespace clash {

class UnsupportedOutbound final : public Outbound {
public:
    // `type` as the profile writes it ("ssr").
    UnsupportedOutbound(std::string name, std::string type);

    // The kind as Clash's controller names it ("ShadowsocksR"), or the written type.
    std::string_view typeName() const override { return shownType_; }
    // "type 'ssr' is not supported".
    std::string reason() const;

    asio::awaitable<std::unique_ptr<ProxyStream>> dialTcp(const Metadata& md,
                                                          std::vector<std::string>& chains,
                                                          error_code& ec) override;
    asio::awaitable<std::unique_ptr<PacketConn>> listenUdp(const Metadata& md,
                                                           std::vector<std::string>& chains,
                                                           error_code& ec) override;

private:
    std::string type_;
    std::string shownType_;
    error_code error_;
};

// An error whose message is "type '<type>' is not supported". Its category lives as long as the
// process: log lines and connection records may outlive the configuration that made it.
error_code unsupportedTypeError(std::string_view type);

}  // namespace clash
