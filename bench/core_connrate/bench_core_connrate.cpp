// New connections per second: each client connection does the proxy handshake, waits for the
// origin's one-byte greeting, and closes (RST, so client ports do not pile up in TIME_WAIT).
// Latency is from connect() to that first origin byte. 8 client threads, 3 runs per arm. One
// arm puts a process rule first, so that every connection waits for its program's lookup.
#include "core_support/peers.h"

#include <cstdio>
#include <functional>
#include <map>
#include <mutex>

using namespace bench;

namespace {

// Measures how fast short proxied connections can be opened, comparing a direct path, the engine
// and haproxy against one origin. The origin thread sends a single byte to each accepted
// connection and closes it, so hardly any payload weighs on the figures. main starts the proxies
// and waits for their ports, then runAllotted work goes through runArm, whose threads share a
// counter and merge their latencies at the end. The printed rows are medians over the runs, and
// the helper processes are stopped last.
void originLoop(int listener) {
    for (;;) {
        const int c = ::accept(listener, nullptr, nullptr);
        if (c < 0)
            return;
        const char hi = '!';
        (void)::send(c, &hi, 1, MSG_NOSIGNAL);
        ::close(c);
    }
}

// Binds to port 0, so the kernel picks a free port, which getsockname then reads back into port.
// The caller owns the returned socket; connections queue in its backlog even before originLoop
// starts accepting.
int listenOn(int& port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(s, 4096);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return s;
}

struct Result {
    // These zeros stay in place for the percentiles when no connection succeeds.
    double perSecond = 0, p50us = 0, p99us = 0;
    int failures = 0;
};

// Makes exactly total attempts, shared among the threads. handshake is called from several threads
// at once, so it must not keep unsynchronised state.
Result runArm(int port, const std::function<bool(int)>& handshake, int total, int threads) {
    std::vector<double> lat;
    std::mutex m;
    std::atomic<int> next{0}, failures{0};
    const auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            std::vector<double> mine;
            // fetch_add hands out each index once. With 6000 attempts and 8 threads the counter
            // ends at 6008, because each thread draws one number past the end before it stops.
            while (next.fetch_add(1) < total) {
                const auto s0 = Clock::now();
                const int s = connectTo(port);
                char c = 0;
                const bool ok = s >= 0 && handshake(s) && ::recv(s, &c, 1, 0) == 1 && c == '!';
                const auto s1 = Clock::now();
                if (s >= 0) {
                    // Linger on with a zero timeout turns the close into a reset. This comes after
                    // s1, so the teardown is not part of the latency, though it does count in the
                    // arm's total time.
                    linger l{1, 0};
                    ::setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                    ::close(s);
                }
                if (!ok) {
                    ++failures;
                    continue;
                }
                mine.push_back(std::chrono::duration<double, std::micro>(s1 - s0).count());
            }
            // Each thread merges once, after its last connection, so the lock does not disturb the
            // latencies being measured.
            std::lock_guard lock(m);
            lat.insert(lat.end(), mine.begin(), mine.end());
        });
    }
    for (auto& t : pool)
        t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::sort(lat.begin(), lat.end());
    Result r;
    r.failures = failures;
    // Failed attempts add to the elapsed time but not to the count, so they lower the rate.
    r.perSecond = static_cast<double>(lat.size()) / secs;
    if (!lat.empty()) {
        r.p50us = lat[lat.size() / 2];
        // With 6000 successes p50 is the sorted entry 3000 and p99 is entry 5940.
        r.p99us = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
    }
    return r;
}

}  // namespace

int main() {
    std::string profile = "rules:\n";
    for (int i = 0; i < 100000; ++i)
        profile += "  - DOMAIN-SUFFIX,site" + std::to_string(i) + ".example,REJECT\n";
    profile +=
        "  - DOMAIN-KEYWORD,tracker,REJECT\n  - IP-CIDR,192.168.0.0/16,REJECT,no-resolve\n"
        "  - IP-CIDR,127.0.0.0/8,DIRECT,no-resolve\n  - MATCH,REJECT\n";
    const int enginePort = freePort();
    const pid_t engine = startEngine(enginePort, profile);
    // The same rules behind a process rule that no program matches: every connection's program
    // is looked up first (this process's own sockets, found among its descriptors).
    const int processPort = freePort();
    // substr drops the leading "rules:" line of the first profile, so the joined text has that key
    // once and the process rule comes first.
    const pid_t processEngine =
        startEngine(processPort, "rules:\n  - PROCESS-NAME,no-such-program,REJECT\n" +
                                     profile.substr(std::string("rules:\n").size()));
    const fs::path dir = makeTempDir("connrate");
    int originPort = 0;
    const int listener = listenOn(originPort);
    const int haproxyPort = freePort();
    const pid_t haproxy = startHaproxy(haproxyPort, originPort, dir);
    std::thread(originLoop, listener).detach();
    waitForPort(enginePort, 20000);
    waitForPort(processPort, 20000);
    waitForPort(haproxyPort);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    constexpr int kTotal = 6000, kThreads = 8;
    struct Arm {
        const char* name;
        int port;
        std::function<bool(int)> handshake;
    };
    // The direct and haproxy arms need no handshake, since the origin's byte arrives without the
    // client sending anything.
    const std::vector<Arm> arms = {
        {"direct loopback", originPort, [](int) { return true; }},
        {"orvane SOCKS5 (rules on)", enginePort,
         [&](int s) { return socks5Connect(s, originPort); }},
        {"orvane CONNECT (rules on)", enginePort,
         [&](int s) { return httpConnect(s, originPort); }},
        {"orvane CONNECT (process rule)", processPort,
         [&](int s) { return httpConnect(s, originPort); }},
        {"haproxy TCP", haproxyPort, [](int) { return true; }},
    };
    std::map<std::string, std::vector<Result>> results;
    // The arms take turns within a run, so slow drift in the machine's load is spread over them.
    for (int run = 0; run < 3; ++run)
        for (const Arm& a : arms) {
            results[a.name].push_back(runArm(a.port, a.handshake, kTotal, kThreads));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    std::printf(
        "bench_core_connrate: %d connections x 3 runs per arm, %d client threads, medians\n",
        kTotal, kThreads);
    std::printf("  %-28s %12s %10s %10s %9s\n", "arm", "conn/s", "p50 us", "p99 us", "failures");
    for (const Arm& a : arms) {
        // The three medians are taken separately, so one row may combine figures from different
        // runs. Failures are summed, out of 18000 attempts per arm.
        std::vector<double> ps, p50, p99;
        int fails = 0;
        for (const auto& r : results[a.name]) {
            ps.push_back(r.perSecond);
            p50.push_back(r.p50us);
            p99.push_back(r.p99us);
            fails += r.failures;
        }
        std::printf("  %-28s %12.0f %10.0f %10.0f %9d\n", a.name, median(ps), median(p50),
                    median(p99), fails);
    }
    std::printf("  targets: orvane ahead of haproxy TCP in conn/s, p99 under 2000 us\n");
    stop(engine);
    stop(processEngine);
    stop(haproxy);
    // With an error code passed in, a failed removal does not throw and the exit status stays 0.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
