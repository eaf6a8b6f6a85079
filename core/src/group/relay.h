// A relay group: a chain of proxies, each one dialled through the one before it, the last one
// reaching the destination. Members that are groups take their current pick for the
// connection, DIRECT members drop out of the chain; every member after the first must be a
// proxy with a server of its own. The connection's chain lists every hop, the exit first.
#pragma once

#include "outbound/outbound.h"

#include <vector>

namespace clash {

class RelayOutbound final : public Outbound {
public:
    // Members are owned by the running configuration, which outlives the relay's use.
    RelayOutbound(std::string name, std::vector<Outbound*> members);

    std::string_view typeName() const override { return "Relay"; }
    // Whether the last hop carries UDP inside its stream (Trojan, VMess, VLESS).
    bool supportsUdp() const override;
    asio::awaitable<std::unique_ptr<ProxyStream>> dialTcp(const Metadata& md,
                                                          std::vector<std::string>& chains,
                                                          error_code& ec) override;
    asio::awaitable<std::unique_ptr<PacketConn>> listenUdp(const Metadata& md,
                                                           std::vector<std::string>& chains,
                                                           error_code& ec) override;

    const std::vector<Outbound*>& members() const { return members_; }
    std::vector<std::string> memberNames() const;

private:
    // The hops for `md` in order; empty with ec when a member cannot be one.
    std::vector<Outbound*> hops(const Metadata& md, error_code& ec) const;
    // A stream through every hop but the last to the last one's server (`forUdp`), or through
    // all of them to md.destination.
    asio::awaitable<std::unique_ptr<ProxyStream>> chain(const std::vector<Outbound*>& hops,
                                                        const Metadata& md, bool forUdp,
                                                        std::vector<std::string>& chains,
                                                        error_code& ec);

    std::vector<Outbound*> members_;
};

}  // namespace clash
