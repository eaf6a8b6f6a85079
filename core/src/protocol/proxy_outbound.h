// An upstream proxy with a server of its own. A connection first reaches that server (a TCP
// connection of ours, or a tunnel through the outbound named by `dialer-proxy`), then speaks the
// proxy's protocol over that stream. Relay groups run the second half themselves, over the
// tunnel of the previous hop, so every protocol stacks over every other.
#pragma once

#include "protocol/transport.h"

#include <memory>
#include <string>
#include <vector>

namespace clash::protocol {

class ProxyOutbound : public Outbound {
public:
    ProxyOutbound(std::string name, ServerAddress server);

    const ServerAddress& server() const { return server_; }

    // The outbound that carries connections to server() (`dialer-proxy`); the name is read from
    // the profile, the outbound is found once the whole configuration is built.
    const std::string& dialerProxyName() const { return dialerProxyName_; }
    void setDialerProxyName(std::string name) { dialerProxyName_ = std::move(name); }
    void setDialerProxy(Outbound* via) { via_ = via; }
    Outbound* dialerProxy() const { return via_; }

    // Reaches server(); the outbounds that carried it are appended to `chains`.
    asio::awaitable<std::unique_ptr<ProxyStream>> dialServer(std::vector<std::string>& chains,
                                                             error_code& ec) const;

    // The tunnel to md.destination over `base`, a stream connected to server().
    virtual asio::awaitable<std::unique_ptr<ProxyStream>> openTcp(std::unique_ptr<ProxyStream> base,
                                                                  const Metadata& md,
                                                                  error_code& ec) = 0;
    // Whether datagrams travel inside the stream (Trojan, VMess, VLESS), so that they can follow
    // a dialer-proxy or a relay chain.
    virtual bool udpInStream() const { return false; }
    // Datagrams to md.destination carried inside a stream over `base`, for protocols that have
    // that form; the default refuses (operation_not_supported).
    virtual asio::awaitable<std::unique_ptr<PacketConn>> openUdp(std::unique_ptr<ProxyStream> base,
                                                                 const Metadata& md,
                                                                 error_code& ec);

    // dialServer, then openTcp; `chains` gets this proxy first, then the ones that carried it.
    asio::awaitable<std::unique_ptr<ProxyStream>> dialTcp(const Metadata& md,
                                                          std::vector<std::string>& chains,
                                                          error_code& ec) override;
    // dialServer, then openUdp, when supportsUdp().
    asio::awaitable<std::unique_ptr<PacketConn>> listenUdp(const Metadata& md,
                                                           std::vector<std::string>& chains,
                                                           error_code& ec) override;

private:
    // dialServer, then `open(base)`; the chain gets this proxy, then what carried it.
    template <class Result, class Open>
    asio::awaitable<Result> throughServer(std::vector<std::string>& chains, error_code& ec,
                                          Open open);

    ServerAddress server_;
    std::string dialerProxyName_;
    Outbound* via_ = nullptr;  // owned by the running configuration, like this outbound
};

}  // namespace clash::protocol
