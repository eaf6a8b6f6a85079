// TUN mode against the mixed port, both through DIRECT, measured in the same run: a "client"
// network namespace holds the core (TUN on, auto-route) and the measuring threads, an
// "upstream" namespace joined by a veth pair holds the origin and a DNS server. Arms: bulk
// download (1 GiB, 3 runs, median) through the TUN device, through the mixed port (SOCKS5), and
// straight over the veth without the core; the TUN arm again with MTU 9000 and 1500; new
// connections per second through the TUN device and through the mixed port; the time to a DNS
// answer for a hijacked query (to the LAN's resolver address) for names the core has cached and
// names it asks the upstream server for. Figures are printed, never asserted. Needs root.
#include "core_support/peers.h"
#include "dns/dns_message.h"

#include <net/if.h>
#include <sched.h>

#include <functional>
#include <map>
#include <mutex>

using namespace bench;

namespace {

const std::string kId = std::to_string(::getpid());
const std::string kClient = "orvb-c-" + kId;
const std::string kUpstream = "orvb-u-" + kId;
const std::string kVethClient = "obc" + kId.substr(0, 10);
const std::string kVethUpstream = "obu" + kId.substr(0, 10);
constexpr const char* kOrigin = "10.215.0.1";
constexpr int kBulkPort = 9000, kRatePort = 9001;
constexpr std::uint64_t kBulkBytes = 1ull << 30;
constexpr const char* kLanResolver = "10.216.0.1";  // the far end of the veth: hijacked

// True only when the shell reports exit status 0; the command's output is thrown away, so callers
// must report failures themselves.
bool sh(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Results are ignored, so this also works after a setup that stopped halfway. It removes the
// names; a namespace itself, with its veth end, lasts until the last process inside has left.
void cleanUp() {
    sh("ip netns del " + kClient);
    sh("ip netns del " + kUpstream);
}

// setns moves only the calling thread, so this must run before the threads that are to live in the
// namespace are started. Membership does not depend on the descriptor, which can be closed right
// away.
bool join(const std::string& ns) {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

int listenAt(const char* address, int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    // The bind works only if the address already exists in the current namespace, so both setUp
    // and join have to come first.
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4096) != 0)
        return -1;
    return s;
}

// The origin, in the upstream namespace: port 9000 sends as many bytes as the client asks for
// (an 8-byte count), port 9001 sends one byte and closes.
pid_t startOrigin() {
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    if (!join(kUpstream))
        ::_exit(1);
    const int bulk = listenAt(kOrigin, kBulkPort);
    const int rate = listenAt(kOrigin, kRatePort);
    if (bulk < 0 || rate < 0)
        ::_exit(1);
    // The core's upstream DNS server: every A question answered with the origin, TTL 300.
    std::thread([] {
        const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        ::inet_pton(AF_INET, kOrigin, &a.sin_addr);
        if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return;
        std::vector<std::uint8_t> buf(4096);
        for (;;) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n =
                ::recvfrom(s, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0)
                continue;
            const auto reply =
                clash::dns::buildAnswer({buf.data(), static_cast<std::size_t>(n)},
                                        {boost::asio::ip::make_address(kOrigin)}, 300);
            ::sendto(s, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }).detach();
    std::thread([rate] {
        for (;;) {
            const int c = ::accept(rate, nullptr, nullptr);
            if (c < 0)
                continue;
            const char hi = '!';
            (void)::send(c, &hi, 1, MSG_NOSIGNAL);
            ::close(c);
        }
    }).detach();
    for (;;) {
        const int c = ::accept(bulk, nullptr, nullptr);
        if (c < 0)
            continue;
        std::thread([c] {
            std::uint64_t want = 0;
            if (readExact(c, &want, sizeof want)) {
                static const std::vector<char> block(256 * 1024, 'x');
                while (want > 0) {
                    const std::size_t n = std::min<std::uint64_t>(want, block.size());
                    if (!writeAll(c, block.data(), n))
                        break;
                    want -= n;
                }
            }
            ::close(c);
        }).detach();
    }
}

// The engine in the client namespace with TUN on (auto-route) and every connection DIRECT.
pid_t startTunEngine(int port, int mtu) {
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    if (!join(kClient))
        ::_exit(1);
    const fs::path home = makeTempDir("tun-home");
    // mtu 0: the default.
    std::ofstream(home / "config.yaml")
        << "mixed-port: " << port << "\nlog-level: silent\ntun: {enable: true"
        << (mtu > 0 ? ", mtu: " + std::to_string(mtu) : std::string())
        << "}\ndns: {enable: true, enhanced-mode: normal, nameserver: ['" << kOrigin << "']}\n";
    std::ofstream(home / "profile.yaml") << "rules:\n  - MATCH,DIRECT\n";
    auto engine = clash::makeEngine();
    engine->setHomeDir(home);
    if (auto e = engine->startService()) {
        std::fprintf(stderr, "engine: %s\n", e->c_str());
        ::_exit(1);
    }
    if (!engine->general().tunEnable) {
        std::fprintf(stderr, "engine: TUN did not start\n");
        ::_exit(1);
    }
    if (auto e = engine->loadProfile(home / "profile.yaml")) {
        std::fprintf(stderr, "engine profile: %s\n", e->c_str());
        ::_exit(1);
    }
    for (;;)
        ::pause();
}

int connectV4(const char* address, int port, const std::string& device = {}) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // Binding to a device forces traffic out through it, whatever the routing rules say; with no
    // device the kernel's routes decide.
    if (!device.empty())
        ::setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(),
                     static_cast<socklen_t>(device.size()));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    // Sends small writes such as the handshake and the byte count at once, instead of holding them
    // for an earlier acknowledgement.
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

// SOCKS5 no-auth CONNECT to kOrigin:port in one write.
bool socks5To(int s, int port) {
    // Bytes 0 to 2 are the greeting: version 5, one method, no authentication. Bytes 3 to 6 open
    // the request: version, CONNECT, reserved, IPv4. The address fills 7 to 10 and the port 11 and
    // 12.
    unsigned char req[13] = {5, 1, 0, 5, 1, 0, 1, 0, 0, 0, 0, 0, 0};
    ::inet_pton(AF_INET, kOrigin, req + 7);
    // The port goes high byte first: 9000 is 0x2328, sent as 0x23 and 0x28.
    req[11] = static_cast<unsigned char>(port >> 8);
    req[12] = static_cast<unsigned char>(port & 0xff);
    if (!writeAll(s, req, sizeof req))
        return false;
    // Two bytes of method choice and ten of CONNECT reply with an IPv4 address. Reading exactly 12
    // leaves the origin's first bytes in the socket, and zeros at 1 and 3 mean the method was
    // accepted and the connect succeeded.
    unsigned char rep[12];
    return readExact(s, rep, sizeof rep) && rep[1] == 0 && rep[3] == 0;
}

// One bulk download of kBulkBytes over the connection `open` makes: seconds, or -1.
double download(const std::function<int()>& open) {
    // Started before open(), so the time includes the connect and any proxy handshake.
    const auto t0 = Clock::now();
    const int s = open();
    if (s < 0)
        return -1;
    const std::uint64_t want = kBulkBytes;
    if (!writeAll(s, &want, sizeof want)) {
        ::close(s);
        return -1;
    }
    // One buffer for all calls, so downloads must not run in parallel; bulk runs them one after
    // another.
    static std::vector<char> buf(1 << 20);
    std::uint64_t got = 0;
    for (;;) {
        const ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
        if (n <= 0)
            break;
        got += static_cast<std::uint64_t>(n);
    }
    ::close(s);
    // A transfer cut short counts as a failure, not as a slower rate.
    if (got != want)
        return -1;
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Microseconds from sending one question to the LAN resolver's address (hijacked by the core)
// to its answer; -1 when none comes within a second.
double dnsAnswerMicros(const std::string& name, std::uint16_t id) {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    timeval t{1, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    ::inet_pton(AF_INET, kLanResolver, &a.sin_addr);
    const auto query = clash::dns::buildQuery(name, clash::dns::kTypeA, id);
    std::vector<std::uint8_t> buf(4096);
    const auto t0 = Clock::now();
    ::sendto(s, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
    const auto t1 = Clock::now();
    ::close(s);
    const auto reply =
        n > 0 ? clash::dns::parseReply({buf.data(), static_cast<std::size_t>(n)}) : std::nullopt;
    if (!reply || reply->id != id || reply->addresses.empty())
        return -1;
    return std::chrono::duration<double, std::micro>(t1 - t0).count();
}

double percentile(std::vector<double> v, double q) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

// Sorts its own copy and takes the upper middle value: {4, 6} gives 6, which matters when one of
// three runs failed. An empty list gives 0.
double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct BulkFigure {
    double gbps = 0;       // Gbit/s, median of 3
    double cpuPerGiB = 0;  // core CPU seconds per GiB, median of 3
    int failures = 0;
};

// Runs the download three times and keeps the medians of the complete ones. A core of -1 means no
// process to sample, so its CPU cost comes out as zero.
BulkFigure bulk(const std::function<int()>& open, pid_t core) {
    std::vector<double> rates, cpus;
    BulkFigure f;
    for (int run = 0; run < 3; ++run) {
        const double c0 = core > 0 ? cpuSeconds(core) : 0;
        const double secs = download(open);
        const double c1 = core > 0 ? cpuSeconds(core) : 0;
        if (secs <= 0) {
            // A failed run adds nothing to either list, so rates and CPU costs stay matched and
            // the medians cover successes alone.
            ++f.failures;
            continue;
        }
        rates.push_back(static_cast<double>(kBulkBytes) * 8 / secs / 1e9);
        cpus.push_back((c1 - c0) / (static_cast<double>(kBulkBytes) / (1 << 30)));
    }
    f.gbps = median(rates);
    f.cpuPerGiB = median(cpus);
    return f;
}

// New connections per second: each connects, waits for the origin's byte and resets.
double connRate(const std::function<int()>& open, int total, int threads, int& failures) {
    // next hands out tickets, so the threads together open exactly total connections. Each thread
    // draws one ticket too many before it stops: with 6000 and 8 threads it ends at 6008.
    std::atomic<int> next{0}, ok{0}, bad{0};
    const auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            while (next.fetch_add(1) < total) {
                const int s = open();
                char c = 0;
                // Connecting alone is not success, since the mixed port accepts before the origin
                // is reached; the byte has to arrive too.
                const bool good = s >= 0 && ::recv(s, &c, 1, 0) == 1 && c == '!';
                if (s >= 0) {
                    // Linger on with zero seconds makes close send a reset, so the client side
                    // keeps no port in TIME_WAIT during thousands of connections.
                    linger l{1, 0};
                    ::setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                    ::close(s);
                }
                (good ? ok : bad)++;
            }
        });
    for (auto& t : pool)
        t.join();
    // Adds to the caller's counter, which therefore totals the failures over all runs.
    failures += bad;
    return ok / std::chrono::duration<double>(Clock::now() - t0).count();
}

bool setUp() {
    const std::string c = "ip -n " + kClient + " ";
    const std::string u = "ip -n " + kUpstream + " ";
    // Order matters: the link needs both namespaces, and the default route needs the client's
    // address and a link that is up before its gateway counts as reachable. The first failing
    // command ends the setup, and the caller cleans up.
    for (const std::string& cmd : {
             "ip netns add " + kClient,
             "ip netns add " + kUpstream,
             c + "link add " + kVethClient + " type veth peer name " + kVethUpstream + " netns " +
                 kUpstream,
             c + "link set lo up",
             c + "addr add 10.216.0.2/24 dev " + kVethClient,
             c + "link set " + kVethClient + " up",
             c + "route add default via 10.216.0.1",
             u + "link set lo up",
             u + "addr add 10.216.0.1/24 dev " + kVethUpstream,
             u + "link set " + kVethUpstream + " up",
             u + "addr add " + std::string(kOrigin) + "/32 dev lo",
         }) {
        if (!sh(cmd)) {
            std::fprintf(stderr, "setup failed: %s\n", cmd.c_str());
            return false;
        }
    }
    return true;
}

bool waitForEngine(int port) {
    // 200 tries with 50 ms between them allow about 10 seconds.
    for (int i = 0; i < 200; ++i) {
        const int s = connectV4("127.0.0.1", port);
        if (s >= 0) {
            ::close(s);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace

int main() {
    if (::geteuid() != 0) {
        std::printf("bench_core_tun: skipped, needs root (network namespaces, TUN devices)\n");
        return 0;
    }
    if (!setUp()) {
        cleanUp();
        return 1;
    }
    const pid_t origin = startOrigin();
    constexpr int kPort = 17891;
    pid_t engine = startTunEngine(kPort, 0);
    // Measure from inside the client namespace (threads made later inherit it).
    if (!join(kClient) || !waitForEngine(kPort)) {
        std::fprintf(stderr, "the engine did not come up\n");
        stop(engine);
        stop(origin);
        cleanUp();
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const auto viaTun = [] { return connectV4(kOrigin, kBulkPort); };
    const auto viaMixed = [] {
        const int s = connectV4("127.0.0.1", kPort);
        if (s >= 0 && !socks5To(s, kBulkPort)) {
            ::close(s);
            return -1;
        }
        return s;
    };
    const auto viaVeth = [] { return connectV4(kOrigin, kBulkPort, kVethClient); };

    std::map<std::string, BulkFigure> bulkFigures;
    bulkFigures["veth, no core"] = bulk(viaVeth, -1);
    bulkFigures["TUN default mtu 65535"] = bulk(viaTun, engine);
    bulkFigures["mixed SOCKS5 (DIRECT)"] = bulk(viaMixed, engine);

    constexpr int kTotal = 6000, kThreads = 8;
    int tunFailures = 0, mixedFailures = 0;
    std::vector<double> tunRates, mixedRates;
    for (int run = 0; run < 3; ++run) {
        tunRates.push_back(
            connRate([] { return connectV4(kOrigin, kRatePort); }, kTotal, kThreads, tunFailures));
        mixedRates.push_back(connRate(
            [] {
                const int s = connectV4("127.0.0.1", kPort);
                if (s >= 0 && !socks5To(s, kRatePort)) {
                    ::close(s);
                    return -1;
                }
                return s;
            },
            kTotal, kThreads, mixedFailures));
    }

    // DNS: names first asked (the core asks the upstream server), then the same names again
    // (answered from the core's cache).
    constexpr int kNames = 500;
    std::vector<double> uncached, cached;
    int dnsFailures = 0;
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < kNames; ++i) {
            const double us = dnsAnswerMicros("n" + std::to_string(i) + ".bench.test",
                                              static_cast<std::uint16_t>(pass * kNames + i + 1));
            if (us < 0)
                ++dnsFailures;
            else
                (pass == 0 ? uncached : cached).push_back(us);
        }
    }

    // The device's MTU decides the segment size the kernel's TCP uses through it, and so the
    // number of packets the core rewrites per byte.
    for (const int mtu : {1500, 9000}) {
        stop(engine);
        engine = startTunEngine(kPort, mtu);
        if (!waitForEngine(kPort))
            continue;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        bulkFigures["TUN mtu " + std::to_string(mtu)] = bulk(viaTun, engine);
    }
    stop(engine);
    stop(origin);
    cleanUp();

    std::printf(
        "bench_core_tun: 1 GiB downloads x 3 runs per arm (medians), all DIRECT; core CPU per "
        "GiB\n");
    std::printf("  %-26s %10s %14s %9s\n", "arm", "Gbit/s", "core CPU s/GiB", "failures");
    for (const char* name : {"veth, no core", "TUN default mtu 65535", "mixed SOCKS5 (DIRECT)",
                             "TUN mtu 9000", "TUN mtu 1500"}) {
        const auto it = bulkFigures.find(name);
        if (it == bulkFigures.end())
            continue;
        std::printf("  %-26s %10.2f %14.2f %9d\n", name, it->second.gbps, it->second.cpuPerGiB,
                    it->second.failures);
    }
    const double tun = bulkFigures["TUN default mtu 65535"].gbps;
    const double mixed = bulkFigures["mixed SOCKS5 (DIRECT)"].gbps;
    if (mixed > 0)
        std::printf("  TUN / mixed port throughput: %.2fx (target at least 0.9x)\n", tun / mixed);
    std::printf("new connections per second, %d connections x 3 runs, %d client threads (median)\n",
                kTotal, kThreads);
    std::printf("  %-26s %10.0f conn/s  failures %d\n", "TUN (DIRECT)", median(tunRates),
                tunFailures);
    std::printf("  %-26s %10.0f conn/s  failures %d\n", "mixed SOCKS5 (DIRECT)", median(mixedRates),
                mixedFailures);
    std::printf("DNS answer time, %d names, hijacked UDP query to the LAN resolver's address\n",
                kNames);
    std::printf("  %-26s %8.0f us p50 %8.0f us p99\n", "uncached (upstream asked)",
                percentile(uncached, 0.5), percentile(uncached, 0.99));
    std::printf("  %-26s %8.0f us p50 %8.0f us p99\n", "cached", percentile(cached, 0.5),
                percentile(cached, 0.99));
    std::printf("  failures %d\n", dnsFailures);
    return 0;
}
