// The built-in outbounds: DIRECT connects to the destination itself (TCP, and UDP from a
// socket of its own), REJECT refuses both.
#pragma once

#include "outbound/outbound.h"

#include <chrono>

namespace clash {

class DirectOutbound final : public Outbound {
public:
    explicit DirectOutbound(std::chrono::milliseconds connectTimeout = std::chrono::seconds(10))
        : Outbound("DIRECT"), timeout_(connectTimeout) {}
    std::string_view typeName() const override { return "Direct"; }
    bool supportsUdp() const override { return true; }
    asio::awaitable<std::unique_ptr<ProxyStream>> dialTcp(const Metadata& md,
                                                          std::vector<std::string>& chains,
                                                          error_code& ec) override;
    // A socket of the destination's address family; names are resolved when sending (within
    // the connect time-out), and only datagrams from addresses sent to are taken in.
    asio::awaitable<std::unique_ptr<PacketConn>> listenUdp(const Metadata& md,
                                                           std::vector<std::string>& chains,
                                                           error_code& ec) override;

private:
    std::chrono::milliseconds timeout_;
};

class RejectOutbound final : public Outbound {
public:
    RejectOutbound() : Outbound("REJECT") {}
    std::string_view typeName() const override { return "Reject"; }
    asio::awaitable<std::unique_ptr<ProxyStream>> dialTcp(const Metadata& md,
                                                          std::vector<std::string>& chains,
                                                          error_code& ec) override;
    asio::awaitable<std::unique_ptr<PacketConn>> listenUdp(const Metadata& md,
                                                           std::vector<std::string>& chains,
                                                           error_code& ec) override;
};

}  // namespace clash
