// The core's HTTP/1.1 and WebSocket controller: REST endpoints for settings, proxies and
// connections, and the /traffic, /connections and /logs streams. One Beast server; every
// session is a coroutine on its own strand of the engine's executor.
#pragma once

#include "engine/engine_api.h"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

namespace clash::controller {

struct ControllerLimits {
    std::size_t headerLimit = 16 * 1024;
    std::size_t bodyLimit = 1024 * 1024;
    // A new connection must have sent a complete request head within this time: connections
    // that say nothing are what a flood is made of.
    std::chrono::milliseconds firstRequestTimeout{5000};
    // A request, once its first byte arrived, must be complete within this time.
    std::chrono::milliseconds requestTimeout{10'000};
    // A kept-alive connection with no request pending is closed after this time.
    std::chrono::milliseconds idleTimeout{60'000};
    // At this many sessions, the one that has waited longest for a request head is closed to
    // make room; only when none is waiting is a new connection turned away.
    std::size_t maxSessions = 512;
    // How often /traffic and /connections send a message.
    std::chrono::milliseconds streamInterval{1000};
    // WebSocket streams: a ping this often; a peer that sent nothing (no pong) in a whole
    // interval after a ping is closed with a close frame.
    std::chrono::milliseconds streamPingInterval{30'000};
    // Messages waiting for one subscriber; a subscriber that lets them pile up past either
    // bound is closed with a close frame.
    std::size_t streamQueueLimit = 64;
    std::size_t streamQueueBytes = 4u << 20;
    // Once a close frame is queued, the connection is dropped after this at the latest.
    std::chrono::milliseconds streamCloseTimeout{5000};
};

class Controller {
public:
    explicit Controller(std::shared_ptr<EngineApi> engine, ControllerLimits limits = {});
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // Binds and listens before returning; serving goes on on the engine's threads. When the
    // requested port is taken, a free port on the same address is used instead. Returns the
    // endpoint really listened on; throws boost::system::system_error when nothing can be bound.
    boost::asio::ip::tcp::endpoint start(const boost::asio::ip::tcp::endpoint& requested);

    // Stops accepting and closes every open session.
    void stop();

    boost::asio::ip::tcp::endpoint endpoint() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace clash::controller
