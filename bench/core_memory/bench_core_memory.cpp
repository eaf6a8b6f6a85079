// Memory per idle proxied connection: the engine runs in its own process; this process opens
// 4,000 SOCKS5 connections through it to a loopback origin, moves a few bytes on each so the
// relay has really run, leaves them idle and reads the engine's RSS. 3 runs, medians.
#include "core_support/peers.h"

#include <sys/resource.h>
#include <cstdio>

using namespace bench;

namespace {

// Port 0 lets the kernel choose, and getsockname reads the choice back into port. The requested
// backlog is larger than the number of connections opened, and the caller closes the returned
// descriptor.
int listenOn(int& port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(s, 8192);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return s;
}

}  // namespace

int main() {
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    // Client and origin ends both live in this process, so 4,000 connections take about 8,000
    // descriptors.
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
    constexpr int kConns = 4000;
    std::vector<double> perConn;
    long baseline = 0, loaded = 0;
    for (int run = 0; run < 3; ++run) {
        const int enginePort = freePort();
        // A new engine for each run, so memory kept from the previous run cannot hide the growth.
        const pid_t engine = startEngine(
            enginePort, "rules:\n  - IP-CIDR,127.0.0.0/8,DIRECT,no-resolve\n  - MATCH,DIRECT\n");
        int originPort = 0;
        const int listener = listenOn(originPort);
        std::vector<int> accepted;
        // accepted is filled by this thread alone and read by main after the join, so it needs no
        // lock.
        std::thread origin([&] {
            for (int i = 0; i < kConns; ++i) {
                const int c = ::accept(listener, nullptr, nullptr);
                if (c < 0)
                    break;
                accepted.push_back(c);
            }
        });
        waitForPort(enginePort);
        // Warm up once (first connection paths, allocator arenas), then take the baseline.
        {
            const int s = connectTo(enginePort);
            ::close(s);
        }
        // Lets the engine finish with the closed warm-up connection before its memory is read.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        baseline = rssKiB(engine);
        std::vector<int> clients;
        for (int i = 0; i < kConns; ++i) {
            const int s = connectTo(enginePort);
            if (s < 0 || !socks5Connect(s, originPort)) {
                std::fprintf(stderr, "connection %d failed\n", i);
                break;
            }
            const char ping[] = "ping";
            writeAll(s, ping, 4);
            clients.push_back(s);
        }
        origin.join();
        char buf[8];
        // The origin first takes the four bytes from each connection and then answers, so by the
        // time the clients have read theirs, data has crossed the engine both ways.
        for (int c : accepted) {
            readExact(c, buf, 4);
            writeAll(c, "pong", 4);
        }
        for (int s : clients)
            readExact(s, buf, 4);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        loaded = rssKiB(engine);
        // KiB to bytes, divided by the connections really opened: growth of 12,000 KiB over 4,000
        // connections gives 3,072 B each.
        perConn.push_back(static_cast<double>(loaded - baseline) * 1024.0 /
                          static_cast<double>(clients.size()));
        for (int s : clients)
            ::close(s);
        for (int c : accepted)
            ::close(c);
        ::close(listener);
        stop(engine);
    }
    std::printf(
        "bench_core_memory: %d idle SOCKS5 connections through the engine (separate process), 3 "
        "runs\n",
        kConns);
    std::printf("  %-34s %10s\n", "figure", "value");
    std::printf("  %-34s %10ld KiB (last run)\n", "engine RSS before", baseline);
    std::printf("  %-34s %10ld KiB (last run)\n", "engine RSS with connections open", loaded);
    std::printf("  %-34s %10.0f B    (target <= 4096 B)\n", "RSS per idle connection, median",
                median(perConn));
    return 0;
}
