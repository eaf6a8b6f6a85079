// An upstream HTTP proxy reached with CONNECT, optionally over TLS, optionally with Basic auth.
#pragma once

#include "protocol/proxy_outbound.h"
#include "protocol/tls_stream.h"

namespace clash::protocol {

class HttpOutbound final : public ProxyOutbound {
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
    asio::awaitable<std::unique_ptr<ProxyStream>> openTcp(std::unique_ptr<ProxyStream> base,
                                                          const Metadata& md,
                                                          error_code& ec) override;

private:
    Options options_;
    std::shared_ptr<const TlsClientContext> tlsContext_;
};

}  // namespace clash::protocol
