// The mixed port: HTTP proxy (absolute-URI requests with keep-alive, and CONNECT) and SOCKS5
// (no-auth CONNECT and UDP ASSOCIATE) on one listener, told apart by the first byte of each
// connection.
#pragma once

#include "inbound/inbound_limits.h"
#include "tunnel/tunnel.h"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace clash {

class EventLoops;

class MixedInbound {
public:
    // Connections run on `loops`, each on one loop for its whole life.
    MixedInbound(EventLoops& loops, Tunnel& tunnel, InboundLimits limits);
    ~MixedInbound();
    MixedInbound(const MixedInbound&) = delete;
    MixedInbound& operator=(const MixedInbound&) = delete;

    // Binds and starts accepting; an error message when the address cannot be bound.
    std::optional<std::string> start(const asio::ip::address& address, std::uint16_t port);
    void stop();
    std::uint16_t port() const { return port_; }

    struct Shared;  // what the accept loops and sessions share; defined in the .cpp

private:
    EventLoops& loops_;
    std::shared_ptr<Shared> shared_;
    std::vector<std::shared_ptr<asio::ip::tcp::acceptor>> listeners_;  // one per accept loop
    std::uint16_t port_ = 0;
};

}  // namespace clash
