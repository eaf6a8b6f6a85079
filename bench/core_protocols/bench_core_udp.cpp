// UDP through a SOCKS5 front-end: datagrams echoed by a server on 127.0.0.1, sent through UDP
// ASSOCIATE with a window of datagrams in flight, for a fixed time. Front-ends: our core
// (a child process running the engine) with DIRECT and with a Shadowsocks upstream, danted
// (relaying itself, like DIRECT), and ss-local -u against the same ss-server. Reports echoed
// datagrams per second, payload MB/s both ways, datagrams lost, and the front-end's CPU
// seconds per GiB of payload carried (both directions).
#include "core_process.h"
#include "engine/engine.h"
#include "engine/running_config.h"
#include "inbound/tun_inbound.h"
#include "servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

using namespace testpeers;

namespace {

using benchcore::CoreProcess;
using benchcore::startCore;
using benchcore::stopCore;

// The payload alone, without the SOCKS header, so each datagram handed to a relay is 1410 bytes.
// The rate and CPU figures count only these 1400.
constexpr std::size_t kPayload = 1400;
constexpr int kWindow = 32;
// Spent once per run, so three runs keep each front-end busy for about 12 seconds.
constexpr auto kSpan = std::chrono::seconds(4);
// Keep it odd: measure() takes element kRuns / 2 of the sorted values, here index 1 of 3, which is
// the true middle.
constexpr int kRuns = 3;

sockaddr_in loopbackAddr(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// The echo server: its own thread, one socket.
class Echo {
public:
    // Binding to port 0 lets the kernel pick a port, which is read back before the thread starts,
    // so port() is valid once the constructor returns. The thread captures `this`, so the object
    // has to stay where it was built.
    Echo() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        auto a = loopbackAddr(0);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            std::vector<char> buf(65536);
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                // The 100 ms limit is what lets the loop look at stop_ again when no traffic
                // arrives; a blocking receive would leave the destructor waiting in join().
                if (::poll(&p, 1, 100) != 1)
                    continue;
                sockaddr_in from{};
                socklen_t fl = sizeof from;
                // The sender seen here is the front-end's or ss-server's outgoing socket, not the
                // benchmark's, so the echo travels back through the whole relay path.
                const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0,
                                             reinterpret_cast<sockaddr*>(&from), &fl);
                if (n > 0)
                    ::sendto(fd_, buf.data(), static_cast<std::size_t>(n), 0,
                             reinterpret_cast<sockaddr*>(&from), fl);
            }
        });
    }
    ~Echo() {
        // The order matters: the thread must have ended before fd_ is closed, or it could poll a
        // descriptor number that has since been reused.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Adds the user and system time from /proc/<pid>/stat. A stat text without a closing parenthesis,
// or with too few fields, counts as 0 seconds.
double ownCpuSeconds(int pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name sits in parentheses and may itself hold spaces or parentheses, so fields
    // are counted from the last one.
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::vector<std::string> f;
    // Skipping ") " makes f[0] the process state, the third field of the line. User and system
    // ticks, fields 14 and 15, are therefore f[11] and f[12]. With 100 ticks per second, 150 and
    // 50 give 2.0 seconds.
    std::size_t i = close + 2;
    while (i < stat.size()) {
        const auto sp = stat.find(' ', i);
        f.push_back(stat.substr(i, sp - i));
        if (sp == std::string::npos)
            break;
        i = sp + 1;
    }
    if (f.size() < 13)
        return 0;
    return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The process and its live children (danted relays in child processes).
double cpuSeconds(int pid) {
    double total = ownCpuSeconds(pid);
    // Goes one level deep: children of `pid` are added, grandchildren are not.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = readFile(entry.path() / "stat");
        const auto close = stat.rfind(')');
        // In ") S 123" the parent's pid starts four characters after the parenthesis, so the text
        // must reach at least that far.
        if (close == std::string::npos || close + 4 >= stat.size())
            continue;
        // After ") S " comes the parent's pid.
        if (std::atoi(stat.c_str() + close + 4) == pid)
            total += ownCpuSeconds(std::stoi(name));
    }
    return total;
}

// TCP may deliver a reply in pieces, so it loops until n bytes are in. The 5 second limit applies
// to each wait, not to the whole read; a timeout, an error or a closed connection gives false.
bool readExactly(int fd, unsigned char* p, std::size_t n) {
    while (n > 0) {
        pollfd pf{fd, POLLIN, 0};
        if (::poll(&pf, 1, 5000) != 1)
            return false;
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

struct Run {
    double seconds = 0;
    std::uint64_t sent = 0, echoed = 0;
    bool ok = false;
};

// One association: the window is refilled as echoes come back, and after a quiet 100 ms
// (lost datagrams) as well.
Run echoThroughSocks(std::uint16_t socksPort, std::uint16_t echoPort) {
    Run r;
    // This connection carries the handshake and then stays open unused: in SOCKS5 the UDP
    // association ends when its TCP connection does, so it is closed only after the measurement.
    const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    auto front = loopbackAddr(socksPort);
    if (::connect(tcp, reinterpret_cast<sockaddr*>(&front), sizeof front) != 0) {
        ::close(tcp);
        return r;
    }
    const unsigned char hello[] = {5, 1, 0};
    // Command 3 is UDP ASSOCIATE; the zero address and port mean that the client does not say in
    // advance where it will send from.
    const unsigned char req[] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
    unsigned char reply[10];
    // The steps run strictly in this order, as && stops at the first failure. Address type 1
    // (IPv4) is required because only then is the reply exactly 10 bytes long.
    if (::send(tcp, hello, 3, 0) != 3 || !readExactly(tcp, reply, 2) || reply[1] != 0 ||
        ::send(tcp, req, sizeof req, 0) != sizeof req || !readExactly(tcp, reply, 10) ||
        reply[1] != 0 || reply[3] != 1) {
        ::close(tcp);
        return r;
    }
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    // Address and port arrive in network byte order, which is also how sockaddr_in holds them, so
    // they are copied without conversion.
    std::memcpy(&relay.sin_addr, reply + 4, 4);
    std::memcpy(&relay.sin_port, reply + 8, 2);
    if (relay.sin_addr.s_addr == 0)
        relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    auto self = loopbackAddr(0);
    ::bind(udp, reinterpret_cast<sockaddr*>(&self), sizeof self);
    ::connect(udp, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
    std::vector<unsigned char> out(10 + kPayload);
    out[3] = 1;
    out[4] = 127;
    out[7] = 1;
    out[8] = static_cast<unsigned char>(echoPort >> 8);
    out[9] = static_cast<unsigned char>(echoPort & 0xff);
    for (std::size_t i = 10; i < out.size(); ++i)
        out[i] = static_cast<unsigned char>(i * 31);
    std::vector<unsigned char> in(65536);

    int inFlight = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + kSpan;
    while (std::chrono::steady_clock::now() < end) {
        while (inFlight < kWindow) {
            // A refused send is not counted; the loop goes on to wait for echoes and tries again
            // on the next pass.
            if (::send(udp, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size()))
                break;
            ++inFlight;
            ++r.sent;
        }
        pollfd p{udp, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) {
            inFlight = 0;  // the rest are lost
            continue;
        }
        const ssize_t n = ::recv(udp, in.data(), in.size(), 0);
        // An echo returns behind an IPv4 header of the same 10 bytes, so its length equals that of
        // the datagram sent. Only the length is compared, not the content.
        if (n == static_cast<ssize_t>(out.size())) {
            ++r.echoed;
            --inFlight;
        }
    }
    // The real elapsed time is used instead of kSpan, since the last wait can run up to 100 ms
    // past the end.
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(udp);
    ::close(tcp);
    r.ok = r.echoed > 0;
    return r;
}

struct Figures {
    double datagramsPerSecond = 0;
    double mbps = 0;  // payload, both directions, MB/s (10^6 bytes)
    double lossPercent = 0;
    double cpuPerGiB = 0;
    bool ok = false;
};

// Each run opens a new association on the same process, and one failed run discards the whole
// result. Since a good run has at least one echo, none of the divisions below has a zero divisor.
Figures measure(int pid, std::uint16_t socksPort, std::uint16_t echoPort) {
    std::vector<double> rates, losses, cpus;
    for (int i = 0; i < kRuns; ++i) {
        const double cpu0 = cpuSeconds(pid);
        const Run r = echoThroughSocks(socksPort, echoPort);
        const double cpu1 = cpuSeconds(pid);
        if (!r.ok)
            return {};
        rates.push_back(static_cast<double>(r.echoed) / r.seconds);
        // Datagrams still on their way when the time runs out count as lost too.
        losses.push_back(100.0 * static_cast<double>(r.sent - r.echoed) /
                         static_cast<double>(r.sent));
        // Each echo carried its payload out and back: 400,000 echoes are 1.12e9 bytes, about 1.04
        // GiB.
        const double gib = static_cast<double>(2 * r.echoed * kPayload) / (1u << 30);
        cpus.push_back((cpu1 - cpu0) / gib);
    }
    // Each figure is sorted by itself, so the three medians may come from different runs.
    std::sort(rates.begin(), rates.end());
    std::sort(losses.begin(), losses.end());
    std::sort(cpus.begin(), cpus.end());
    Figures f;
    f.datagramsPerSecond = rates[kRuns / 2];
    f.mbps = f.datagramsPerSecond * 2 * kPayload / 1e6;
    f.lossPercent = losses[kRuns / 2];
    f.cpuPerGiB = cpus[kRuns / 2];
    f.ok = true;
    return f;
}

void print(const char* what, const char* client, const Figures& f) {
    if (!f.ok) {
        std::printf("%-22s %-14s failed\n", what, client);
        return;
    }
    std::printf("%-22s %-14s %9.0f dgram/s %8.1f MB/s %6.2f%% lost %7.2f CPU s/GiB\n", what, client,
                f.datagramsPerSecond, f.mbps, f.lossPercent, f.cpuPerGiB);
}

}  // namespace

int main() {
    // A front-end that closes the TCP connection early then makes send() return an error, which
    // shows as a "failed" row, instead of killing the benchmark.
    signal(SIGPIPE, SIG_IGN);
    Echo echo;
    std::printf(
        "UDP echo of %zu-byte datagrams, %d in flight, %lld s per run, median of %d runs, "
        "127.0.0.1\n",
        kPayload, kWindow, static_cast<long long>(kSpan.count()), kRuns);
    {
        auto core = startCore("");
        print("direct", "orvane core", measure(core.pid, core.port, echo.port()));
        stopCore(core);
    }
    {
        auto danted = startDanted("");
        if (danted.ok)
            print("direct", "danted", measure(danted.process->pid(), danted.port, echo.port()));
    }
    const std::string cipher = "aes-128-gcm", password = "bench-password";
    // Both Shadowsocks rows use this one server, so they differ only in the client side.
    auto server = startSsServer(cipher, password);
    if (!server.ok) {
        std::printf("ss-server did not start\n");
        return 0;
    }
    const std::string what = "ss " + cipher;
    {
        auto core = startCore(
            "{name: bench, type: ss, server: 127.0.0.1, port: " + std::to_string(server.port) +
            ", cipher: " + cipher + ", password: " + password + ", udp: true}");
        print(what.c_str(), "orvane core", measure(core.pid, core.port, echo.port()));
        stopCore(core);
    }
    {
        // Declared before the child process so that it is destroyed after it; the log file lies in
        // this directory.
        TempDir dir;
        const auto port = freePort();
        ChildProcess local({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(server.port), "-l",
                            std::to_string(port), "-b", "127.0.0.1", "-k", password, "-m", cipher,
                            "-u", "--mtu", "65536"},
                           dir / "log.txt");
        // Waiting on TCP is enough, because each association begins with a TCP handshake on this
        // port.
        waitForTcp(port);
        print(what.c_str(), "ss-local", measure(local.pid(), port, echo.port()));
    }
    return 0;
}
