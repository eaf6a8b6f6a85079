// A Trojan server: TLS, then the password hash and the target; UDP frames over the same
// TLS session when `udp` is on.
#pragma once

#include "protocol/transport.h"

namespace clash::protocol {

// Keeps the settings of one server and makes a fresh TLS session for each dial, TCP or UDP,
// through open(). The password hash and the TLS context are made once in the constructor and
// reused by those sessions, whatever their number.
class TrojanOutbound final : public Outbound {
public:
    struct Options {
        ServerAddress server;
        std::string password;
        TlsOptions tls;
        bool udp = false;
    };

    TrojanOutbound(std::string name, Options options);
    std::string_view typeName() const override { return "Trojan"; }
    bool supportsUdp() const override { return options_.udp; }
    asio::awaitable<std::unique_ptr<ProxyStream>> dialTcp(const Metadata& md,
                                                          std::vector<std::string>& chains,
                                                          error_code& ec) override;
    asio::awaitable<std::unique_ptr<PacketConn>> listenUdp(const Metadata& md,
                                                           std::vector<std::string>& chains,
                                                           error_code& ec) override;

private:
    asio::awaitable<std::unique_ptr<TlsStream>> open(std::uint8_t cmd, const Destination& dest,
                                                     error_code& ec);

    // Must stay declared before hash_ and tlsContext_: members are initialised in this order, and
    // both are computed from options_.
    Options options_;
    std::string hash_;
    std::shared_ptr<asio::ssl::context> tlsContext_;
};

}  // namespace clash::protocol
