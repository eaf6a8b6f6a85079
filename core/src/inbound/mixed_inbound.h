// The mixed port: HTTP proxy (absolute-URI requests with keep-alive, and CONNECT) and SOCKS5
// (no-auth CONNECT and UDP ASSOCIATE) on one listener, told apart by the first byte of each
// connection.
#pragma once

#include "inbound/inbound_limits.h"
#include "tunnel/tunnel.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace clash {

class MixedInbound {
public:
    MixedInbound(asio::io_context& ioc, Tunnel& tunnel, InboundLimits limits);
    ~MixedInbound();
    MixedInbound(const MixedInbound&) = delete;
    MixedInbound& operator=(const MixedInbound&) = delete;

    // Binds and starts accepting; an error message when the address cannot be bound.
    std::optional<std::string> start(const asio::ip::address& address, std::uint16_t port);
    void stop();
    std::uint16_t port() const { return port_; }

    struct Shared;  // what the accept loop and sessions share; defined in the .cpp

private:
    asio::io_context& ioc_;
    std::shared_ptr<Shared> shared_;
    std::uint16_t port_ = 0;
};

}  // namespace clash
