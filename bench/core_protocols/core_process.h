// Our core in a child process for the benchmarks: the engine with a mixed port on a free port,
// a profile with one proxy named "bench" that every connection uses, or none (everything DIRECT).
#pragma once

#include "engine/engine.h"
#include "engine/running_config.h"
#include "inbound/tun_inbound.h"
#include "servers.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace benchcore {

struct CoreProcess {
    int pid = -1;
    std::uint16_t port = 0;
    std::unique_ptr<testpeers::TempDir> home;
};

// Our core in a child process; `proxyYaml` empty: everything goes DIRECT.
inline CoreProcess startCore(const std::string& proxyYaml) {
    CoreProcess c;
    c.home = std::make_unique<testpeers::TempDir>();
    c.port = testpeers::freePort();
    std::filesystem::create_directories(*c.home / "profiles");
    testpeers::writeFile(*c.home / "config.yaml", "mixed-port: " + std::to_string(c.port) +
                                                      "\nmode: Rule\nlog-level: warning\n");
    testpeers::writeFile(*c.home / "profiles/bench.yaml",
                         proxyYaml.empty()
                             ? "rules:\n  - MATCH,DIRECT\n"
                             : "proxies:\n  - " + proxyYaml + "\nrules:\n  - MATCH,bench\n");
    c.pid = fork();
    if (c.pid == 0) {
        auto engine = clash::makeEngine();
        engine->setHomeDir(c.home->path());
        if (auto err = engine->startService()) {
            std::fprintf(stderr, "core: %s\n", err->c_str());
            _exit(1);
        }
        if (auto err = engine->loadProfile(c.home->path() / "profiles/bench.yaml")) {
            std::fprintf(stderr, "core: %s\n", err->c_str());
            _exit(1);
        }
        for (;;)
            pause();
    }
    testpeers::waitForTcp(c.port);
    return c;
}

inline void stopCore(CoreProcess& c) {
    if (c.pid > 0) {
        kill(c.pid, SIGKILL);
        int st = 0;
        waitpid(c.pid, &st, 0);
    }
}

}  // namespace benchcore
