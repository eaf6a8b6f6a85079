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
    // A request, once its first byte arrived, must be complete within this time.
    std::chrono::milliseconds requestTimeout{10'000};
    // A kept-alive connection with no request pending is closed after this time.
    std::chrono::milliseconds idleTimeout{60'000};
    std::size_t maxSessions = 512;
    // How often /traffic and /connections send a message.
    std::chrono::milliseconds streamInterval{1000};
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
