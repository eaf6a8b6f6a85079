// Bulk download through each proxy: the origin sends 1 GiB per connection, the client reads
// and discards it. Gbit/s and the proxy's CPU seconds per GiB; 5 runs per arm, medians, and the
// range of Gbit/s. On loopback a run settles into one of two rates: the TCP receive work of a
// connection falls to whichever side holds the socket when a segment arrives, so a proxy that is
// the slowest stage takes on its peers' share too. The arms take turns in alternating order, so
// that no arm keeps one place in the sequence.
#include "core_support/peers.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>

using namespace bench;

namespace {

// Times the same bulk download over a direct loopback connection and through several proxies. main
// binds the origin listener first, because the fixed-destination proxies are given its port when
// they start, and then launches the peers and a detached origin thread. Each arm supplies a port
// and a handshake; the loop connects, runs the handshake and reads until the connection ends.
// Rates and CPU costs gather in maps keyed by arm name, from which the table takes its medians.
constexpr std::size_t kBytes = 1ull << 30;

// Origin: each accepted connection gets kBytes, then the connection closes.
void originLoop(int listener) {
    // Shared by all the detached sender threads; it is filled before the first accept and only
    // read afterwards, so they need no lock.
    static char buf[256 * 1024];
    std::memset(buf, 'x', sizeof buf);
    for (;;) {
        const int c = ::accept(listener, nullptr, nullptr);
        // A failed accept ends the origin for good, and later connections would then wait in the
        // backlog unserved.
        if (c < 0)
            return;
        std::thread([c] {
            std::size_t left = kBytes;
            while (left > 0) {
                // Trims the last chunk to what is left. With 1 GiB and a 256 KiB buffer the split
                // is even: 4096 full chunks.
                const std::size_t n = std::min(left, sizeof buf);
                if (!writeAll(c, buf, n))
                    break;
                left -= n;
            }
            ::close(c);
        }).detach();
    }
}

int listenOn(int& port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(s, 4096);
    // The port was left at zero, so bind let the kernel choose a free one; getsockname reads back
    // which it was.
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return s;
}

struct Arm {
    std::string name;
    int port;
    // Takes the connected socket and returns true once bytes from the origin can follow. Arms
    // whose destination is fixed have nothing to negotiate and return true at once.
    std::function<bool(int)> handshake;
    // Zero marks an arm without a proxy process, for which CPU time is neither sampled nor
    // printed.
    pid_t proxy;
};

}  // namespace

int main() {
    const int enginePort = freePort();
    const pid_t engine = startEngine(
        enginePort, "rules:\n  - IP-CIDR,127.0.0.0/8,DIRECT,no-resolve\n  - MATCH,DIRECT\n");
    const fs::path dir = makeTempDir("transfer");
    int originPort = 0;
    const int listener = listenOn(originPort);
    const int dantePort = freePort(), haproxyPort = freePort();
    // freePort() may hand out a port it gave a moment ago: each peer needs its own.
    int spliceHaproxyPort = freePort();
    while (spliceHaproxyPort == dantePort || spliceHaproxyPort == haproxyPort)
        spliceHaproxyPort = freePort();
    const pid_t dante = startDante(dantePort, dir);
    const pid_t haproxy = startHaproxy(haproxyPort, originPort, dir);
    const pid_t spliceHaproxy = startHaproxy(spliceHaproxyPort, originPort, dir, true);
    std::thread(originLoop, listener).detach();
    if (!waitForPort(enginePort) || !waitForPort(dantePort) || !waitForPort(haproxyPort) ||
        !waitForPort(spliceHaproxyPort)) {
        std::fprintf(stderr, "a peer did not start (engine %d, dante %d, haproxy %d/%d)\n",
                     waitForPort(enginePort, 10), waitForPort(dantePort, 10),
                     waitForPort(haproxyPort, 10), waitForPort(spliceHaproxyPort, 10));
    }
    const std::vector<Arm> arms = {
        {"direct loopback", originPort, [](int) { return true; }, 0},
        {"orvane SOCKS5", enginePort, [&](int s) { return socks5Connect(s, originPort); }, engine},
        {"orvane HTTP CONNECT", enginePort, [&](int s) { return httpConnect(s, originPort); },
         engine},
        {"dante SOCKS5", dantePort, [&](int s) { return socks5Connect(s, originPort); }, dante},
        {"haproxy TCP", haproxyPort, [](int) { return true; }, haproxy},
        {"haproxy TCP splice", spliceHaproxyPort, [](int) { return true; }, spliceHaproxy},
    };
    std::map<std::string, std::vector<double>> gbps, cpu;
    constexpr int kRuns = 5;
    for (int run = 0; run < kRuns; ++run) {
        for (std::size_t k = 0; k < arms.size(); ++k) {
            const Arm& arm = arms[run % 2 == 0 ? k : arms.size() - 1 - k];
            const double cpu0 = arm.proxy ? cpuSeconds(arm.proxy) : 0;
            const auto t0 = Clock::now();
            const int s = connectTo(arm.port);
            std::size_t got = 0;
            if (s >= 0 && arm.handshake(s)) {
                static char buf[256 * 1024];
                for (;;) {
                    const ssize_t n = ::recv(s, buf, sizeof buf, 0);
                    if (n <= 0)
                        break;
                    got += static_cast<std::size_t>(n);
                }
            }
            if (s >= 0)
                ::close(s);
            const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
            if (got != kBytes)
                std::fprintf(stderr, "%s: received %zu of %zu bytes\n", arm.name.c_str(), got,
                             kBytes);
            gbps[arm.name].push_back(static_cast<double>(got) * 8 / secs / 1e9);
            if (arm.proxy) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let /proc catch up
                cpu[arm.name].push_back((cpuSeconds(arm.proxy) - cpu0) /
                                        (static_cast<double>(got) / (1ull << 30)));
            }
        }
    }
    const double direct = median(gbps["direct loopback"]);
    std::printf(
        "bench_core_transfer: 1 GiB download per run, %d runs per arm, medians (all on "
        "127.0.0.1)\n",
        kRuns);
    std::printf("  %-22s %10s %12s %16s %16s\n", "arm", "Gbit/s", "% of direct", "proxy CPU s/GiB",
                "Gbit/s range");
    for (const Arm& arm : arms) {
        const auto& runs = gbps[arm.name];
        const double g = median(runs);
        const auto [lo, hi] = std::minmax_element(runs.begin(), runs.end());
        char range[32];
        std::snprintf(range, sizeof range, "%.1f-%.1f", *lo, *hi);
        if (arm.proxy)
            std::printf("  %-22s %10.2f %11.0f%% %16.3f %16s\n", arm.name.c_str(), g,
                        100 * g / direct, median(cpu[arm.name]), range);
        else
            std::printf("  %-22s %10.2f %11.0f%% %16s %16s\n", arm.name.c_str(), g, 100.0, "-",
                        range);
    }
    std::printf("  targets: orvane ahead of dante and haproxy, and >= 65%% of direct\n");
    stop(engine);
    stop(dante);
    stop(haproxy);
    stop(spliceHaproxy);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
