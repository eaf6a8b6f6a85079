// The built-in outbounds: DIRECT connects to the destination itself, REJECT refuses.
#pragma once

#include "outbound/outbound.h"

#include <chrono>

namespace clash {

class DirectOutbound final : public Outbound {
public:
    explicit DirectOutbound(std::chrono::milliseconds connectTimeout = std::chrono::seconds(10))
        : Outbound("DIRECT"), timeout_(connectTimeout) {}
    std::string_view typeName() const override { return "Direct"; }
    asio::awaitable<std::unique_ptr<ProxyStream>> dialTcp(const Metadata& md, std::vector<std::string>& chains,
                                                          error_code& ec) override;

private:
    std::chrono::milliseconds timeout_;
};

class RejectOutbound final : public Outbound {
public:
    RejectOutbound() : Outbound("REJECT") {}
    std::string_view typeName() const override { return "Reject"; }
    asio::awaitable<std::unique_ptr<ProxyStream>> dialTcp(const Metadata& md, std::vector<std::string>& chains,
                                                          error_code& ec) override;
};

}  // namespace clash
