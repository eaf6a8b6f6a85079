// HTTP/1.1 front of the development service (Boost.Beast, one I/O thread, coroutines).
// Every read and write is bounded in size and time; malformed requests get a JSON error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "config.hpp"

namespace orvane::devservice {

class DevService;

class HttpServer {
public:
    HttpServer(DevService& service, ServerLimits limits, bool logRequests = true);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and starts accepting; returns the bound port (useful with port 0). Throws on failure.
    std::uint16_t listen(const std::string& address, std::uint16_t port);

    // From now on SIGINT and SIGTERM end run(); call before announcing the service.
    void stopOnSignals();

    // Serves on the calling thread until stopped by a signal (see stopOnSignals).
    void run();

    // Serves on a background thread until stop() or destruction.
    void start();
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// "http://ADDRESS:PORT/" for a bound address; the any-address is replaced by loopback.
std::string publicUrlFor(const std::string& listenAddress, std::uint16_t port);

}  // namespace orvane::devservice
