// The four C exports of the core library. They hold one engine and one controller for the
// whole process; the engine serves on its own threads, so no export blocks its caller for
// longer than binding a port or reading the settings file takes.
#include "clash/exports.h"

#include "controller/controller.h"
#include "engine/engine_api.h"
#include "rules/geoip.h"

#include <boost/asio/ip/tcp.hpp>

#include <charconv>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;
using boost::asio::ip::tcp;

struct Core {
    std::mutex mutex;
    std::optional<fs::path> home;
    std::shared_ptr<clash::EngineApi> engine;
    std::unique_ptr<clash::controller::Controller> controller;
    char* address = nullptr;  // handed to the caller, who never frees it
};

// Deliberately never destroyed: the engine's threads may still run while static objects are
// torn down at process exit, and the caller keeps the address text for the process's life.
Core& core() {
    static Core* instance = new Core;
    return *instance;
}

clash::EngineApi& engineLocked(Core& c) {
    if (!c.engine) {
        c.engine = clash::makeEngine();
        if (c.home) c.engine->setHomeDir(*c.home);
    }
    return *c.engine;
}

// "127.0.0.1:9090", "[::1]:9090", "localhost:9090" or ":9090". The controller has no secret,
// so it only ever listens on a loopback address; anything else falls back to 127.0.0.1.
tcp::endpoint parseControllerAddress(std::string_view text) {
    std::string_view host = text;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close != std::string_view::npos) {
            host = text.substr(1, close - 1);
            if (close + 1 < text.size() && text[close + 1] == ':') port = text.substr(close + 2);
        }
    } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }

    auto address = boost::asio::ip::make_address_v4("127.0.0.1");
    boost::asio::ip::address chosen = address;
    boost::system::error_code ec;
    const auto parsed = boost::asio::ip::make_address(std::string(host), ec);
    if (!ec && parsed.is_loopback()) chosen = parsed;

    unsigned short number = 0;
    const auto* end = port.data() + port.size();
    if (const auto [ptr, err] = std::from_chars(port.data(), end, number); err != std::errc() || ptr != end)
        number = 0;  // no usable port: let the system choose one
    return {chosen, number};
}

std::string endpointText(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    const auto host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(endpoint.port());
}

}  // namespace

extern "C" {

CLASH_EXPORT unsigned char SetHomeDir(char* dir) {
    if (dir == nullptr) return 0;
    try {
        auto& c = core();
        std::lock_guard lock(c.mutex);
        const auto path = fs::u8path(dir);
        c.home = path;
        if (c.engine) c.engine->setHomeDir(path);
        std::error_code ec;
        return fs::is_directory(path, ec) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

CLASH_EXPORT unsigned char VerifyMMDB(char* path) {
    if (path == nullptr) return 0;
    try {
        return clash::verifyCountryDb(fs::u8path(path)) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

CLASH_EXPORT char* StartRust(char* addr) {
    auto& c = core();
    std::lock_guard lock(c.mutex);
    if (c.address != nullptr) return c.address;  // already serving
    try {
        auto& engine = engineLocked(c);
        const auto requested = parseControllerAddress(addr != nullptr ? addr : "");
        auto controller = std::make_unique<clash::controller::Controller>(c.engine);
        const auto served = controller->start(requested);
        c.controller = std::move(controller);
        const auto text = endpointText(served);
        c.address = strdup(text.c_str());
        engine.log(clash::LogLevel::Info, "controller listening at " + text);
        return c.address;
    } catch (const std::exception& e) {
        if (c.engine) c.engine->log(clash::LogLevel::Error, std::string("cannot start the controller: ") + e.what());
    } catch (...) {
    }
    // Nothing could be bound: an empty address makes the caller's first request fail clearly.
    static char empty[] = "";
    return empty;
}

CLASH_EXPORT unsigned char StartService(void) {
    auto& c = core();
    std::lock_guard lock(c.mutex);
    try {
        auto& engine = engineLocked(c);
        if (auto error = engine.startService()) {
            engine.log(clash::LogLevel::Error, "cannot start the service: " + *error);
            return 0;
        }
        return 1;
    } catch (const std::exception& e) {
        if (c.engine) c.engine->log(clash::LogLevel::Error, std::string("cannot start the service: ") + e.what());
        return 0;
    } catch (...) {
        return 0;
    }
}
}
