// An upstream HTTP proxy reached with CONNECT, optionally over TLS, optionally with Basic auth.
#pragma once

#include "protocol/transport.h"

namespace clash::protocol {

class HttpOutbound final : public Outbound {
public:
    struct Options {
        ServerAddress server;
        std::string username;
        std::string password;
        bool tls = false;
        TlsOptions tlsOptions;
    };

    HttpOutbound(std::string name, Options options);
    std::string_view typeName() const override { return "Http"; }
    asio::awaitable<std::unique_ptr<ProxyStream>> dialTcp(const Metadata& md,
                                                          std::vector<std::string>& chains,
                                                          error_code& ec) override;

private:
    Options options_;
    std::shared_ptr<asio::ssl::context> tlsContext_;
};

}  // namespace clash::protocol
