#include "os/exit_cleanup.h"

#include "os/netlink_linux.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace clash::os {

namespace {

// Fixed storage: a signal handler may read it at any moment, so it is never reallocated. The
// requests of one TUN setup are a few hundred bytes.
constexpr std::size_t kCapacity = 16384;
std::uint8_t armed[kCapacity];
std::atomic<std::size_t> armedSize{0};

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
struct sigaction previous[std::size(kSignals)];

void runCleanup() {
    const std::size_t n = armedSize.exchange(0);
    if (n > 0)
        netlink::sendWithoutAnswer(armed, n);
}

extern "C" void onTerminate(int signal, siginfo_t* info, void* context) {
    const int saved = errno;
    runCleanup();
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
        if (kSignals[i] != signal)
            continue;
        const struct sigaction& p = previous[i];
        if ((p.sa_flags & SA_SIGINFO) != 0 && p.sa_sigaction != nullptr) {
            p.sa_sigaction(signal, info, context);
        } else if (p.sa_handler == SIG_DFL) {
            // The default ends the process: take it back and let the signal arrive again once
            // this handler returns (it is blocked until then).
            ::signal(signal, SIG_DFL);
            ::raise(signal);
        } else if (p.sa_handler != SIG_IGN && p.sa_handler != nullptr) {
            p.sa_handler(signal);
        }
    }
    errno = saved;
}

void installOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::atexit(runCleanup);
        for (std::size_t i = 0; i < std::size(kSignals); ++i) {
            struct sigaction a {};
            a.sa_sigaction = onTerminate;
            a.sa_flags = SA_SIGINFO | SA_RESTART;
            sigemptyset(&a.sa_mask);
            ::sigaction(kSignals[i], &a, &previous[i]);
        }
    });
}

}  // namespace

void armExitCleanup(const std::vector<std::uint8_t>& requests) {
    armedSize.store(0);
    if (requests.empty() || requests.size() > kCapacity)
        return;
    installOnce();
    std::memcpy(armed, requests.data(), requests.size());
    armedSize.store(requests.size());
}

}  // namespace clash::os
