// The four C exports of the core library. They hold one engine and one controller for the
// whole process; the engine serves on its own threads, so no export blocks its caller for
// longer than binding a port or reading the settings file takes.
#include "clash/exports.h"

#include "controller/controller.h"
#include "controller/listen_address.h"
#include "engine/engine_api.h"
#include "os/utf8_path.h"
#include "rules/geoip.h"

#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#if defined(_WIN32)
// windows.h (through Asio) names StartService a macro for StartServiceA: the export keeps the
// name the client looks up.
#undef StartService
#endif

namespace {

namespace fs = std::filesystem;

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
        if (c.home)
            c.engine->setHomeDir(*c.home);
    }
    return *c.engine;
}

}  // namespace

extern "C" {

CLASH_EXPORT unsigned char SetHomeDir(char* dir) {
    if (dir == nullptr)
        return 0;
    try {
        auto& c = core();
        std::lock_guard lock(c.mutex);
        const auto path = clash::os::pathFromUtf8(dir);
        c.home = path;
        if (c.engine)
            c.engine->setHomeDir(path);
        std::error_code ec;
        return fs::is_directory(path, ec) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

CLASH_EXPORT unsigned char VerifyMMDB(char* path) {
    if (path == nullptr)
        return 0;
    try {
        return clash::verifyCountryDb(clash::os::pathFromUtf8(path)) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

CLASH_EXPORT char* StartRust(char* addr) {
    auto& c = core();
    std::lock_guard lock(c.mutex);
    if (c.address != nullptr)
        return c.address;  // already serving
    try {
        auto& engine = engineLocked(c);
        const auto requested = clash::controller::parseListenAddress(addr != nullptr ? addr : "");
        auto controller = std::make_unique<clash::controller::Controller>(c.engine);
        const auto served = controller->start(requested);
        c.controller = std::move(controller);
        const auto text = clash::controller::endpointText(served);
        c.address = strdup(text.c_str());
        engine.log(clash::LogLevel::Info, "controller listening at " + text);
        return c.address;
    } catch (const std::exception& e) {
        if (c.engine)
            c.engine->log(clash::LogLevel::Error,
                          std::string("cannot start the controller: ") + e.what());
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
        if (c.engine)
            c.engine->log(clash::LogLevel::Error,
                          std::string("cannot start the service: ") + e.what());
        return 0;
    } catch (...) {
        return 0;
    }
}
}
