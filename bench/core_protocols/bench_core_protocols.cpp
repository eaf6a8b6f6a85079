// Download throughput through a local SOCKS5 front-end that relays over an encrypted upstream
// protocol to a server on 127.0.0.1, and the CPU time the front-end process spends per GiB.
// Front-ends: our core (a child process running the engine with one proxy and MATCH to it),
// ss-local, v2ray (Shadowsocks client) and trojan (client mode); for VMess over WebSocket+TLS
// and VLESS over TLS, v2ray as the client of the same v2ray server. Medians of several runs.
#include "core_process.h"
#include "engine/engine_api.h"
#include "servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

using namespace testpeers;

namespace {

using benchcore::CoreProcess;
using benchcore::startCore;
using benchcore::stopCore;

// Compares SOCKS5 front-ends by timing fixed-size downloads and reading each front-end's CPU time
// before and after. main keeps one Source alive for the whole program, and for each row starts an
// upstream server first, because the front-ends need its port. It then hands pids and ports to
// measure, which drives downloadThroughSocks and cpuSeconds and reduces the runs to the medians
// that print shows. The Shadowsocks and final Trojan front-ends are measured one after another,
// while the v2ray pairs run side by side and take turns.
constexpr std::size_t kTransfer = 512u << 20;  // bytes per run
// Both run counts are odd, so the median is a real middle value: index 1 of 3, or index 2 of 5.
constexpr int kRuns = 3;
constexpr int kAlternatingRuns = 5;  // rows whose front-ends take turns

// Returns a connected socket that the caller must close, or -1 after closing it itself.
int connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    // Without Nagle's delay the small SOCKS messages go out at once and do not add waiting time to
    // the measured download.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Loops because recv may deliver fewer bytes than asked for. A close or an error before n bytes
// gives false, and the buffer may then be partly filled.
bool readExactly(int fd, unsigned char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// A source on loopback: every connection gets kTransfer bytes, then the close.
class Source {
public:
    // The socket is bound and listening before the constructor returns, so port() can be used
    // straight away. Port 0 in the address lets the kernel choose.
    Source() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(fd_, 16);
        thread_ = std::thread([this] {
            std::vector<unsigned char> buf(64 * 1024);
            // The pattern starts 7, 138, 13 and repeats every 256 bytes. It is filled before the
            // first accept and only read afterwards, so the sender threads share it without a
            // lock.
            for (std::size_t i = 0; i < buf.size(); ++i)
                buf[i] = static_cast<unsigned char>(i * 131 + 7);
            for (;;) {
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0)
                    return;
                // A thread per connection keeps a slow or stuck download from blocking the accept
                // loop.
                std::thread([c, &buf] {
                    std::size_t left = kTransfer;
                    // send may take only part of the buffer, so left drops by what was really
                    // sent, and the last chunk is cut to what remains.
                    while (left > 0) {
                        const ssize_t w =
                            ::send(c, buf.data(), std::min(left, buf.size()), MSG_NOSIGNAL);
                        if (w <= 0)
                            break;
                        left -= static_cast<std::size_t>(w);
                    }
                    ::shutdown(c, SHUT_WR);
                    // After the half-close the client sees the end of the data. Reading until the
                    // client closes too avoids closing with unread input, which could reset the
                    // connection and lose bytes still in flight.
                    char tmp[256];
                    while (::recv(c, tmp, sizeof tmp, 0) > 0) {
                    }
                    ::close(c);
                }).detach();
            }
        });
    }
    // The shutdown wakes the thread blocked in accept, which then fails and ends the loop. Without
    // that, join could wait forever, and destroying a thread that was not joined would terminate
    // the program.
    ~Source() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// Returns user plus system CPU time in seconds since the process started, so callers need the
// difference of two readings. Text without the expected fields gives 0.
double cpuSeconds(int pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself contain spaces or a ')', so the search
    // is for the last one. In "42 (a) b) S 1" the fields resume at S.
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    // Fields after the command: state is field 3; utime and stime are fields 14 and 15.
    std::vector<std::string> f;
    // Skips the parenthesis and the space after it, which makes f[0] field 3; fields 14 and 15 are
    // therefore f[11] and f[12].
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
    // The counts are in clock ticks. At 100 ticks per second, 150 user and 50 system ticks give
    // 2.0 seconds, and a single tick is 10 ms.
    return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One download of kTransfer bytes through the SOCKS5 port; returns seconds, or a negative
// number on failure.
double downloadThroughSocks(std::uint16_t socksPort, std::uint16_t target) {
    const int fd = connectTo(socksPort);
    if (fd < 0)
        return -1;
    // SOCKS version 5, offering one method: no authentication. The front-end must choose it, which
    // is the zero checked in reply[1].
    const unsigned char hello[] = {5, 1, 0};
    unsigned char reply[10];
    const unsigned char req[] = {5,
                                 1,
                                 0,
                                 1,
                                 127,
                                 0,
                                 0,
                                 1,
                                 static_cast<unsigned char>(target >> 8),
                                 static_cast<unsigned char>(target & 0xFF)};
    // The clock starts after the TCP connect, so the time covers the SOCKS exchange, the upstream
    // set-up and the transfer.
    const auto start = std::chrono::steady_clock::now();
    if (::send(fd, hello, sizeof hello, 0) != 3 || !readExactly(fd, reply, 2) || reply[1] != 0 ||
        ::send(fd, req, sizeof req, 0) != sizeof req || !readExactly(fd, reply, 10) ||
        reply[1] != 0) {
        ::close(fd);
        return -1;
    }
    std::vector<unsigned char> buf(256 * 1024);
    std::size_t got = 0;
    for (;;) {
        // A normal end and an error both leave this loop; the byte count below tells them apart.
        const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
        if (r <= 0)
            break;
        got += static_cast<std::size_t>(r);
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(fd);
    // Only an exact count passes, so a truncated download is a failure and not a fast run.
    return got == kTransfer ? secs : -1;
}

struct Figures {
    double mbps = 0;       // MB/s (10^6 bytes), median
    double cpuPerGiB = 0;  // CPU seconds of the front-end per GiB, median
    bool ok = false;
};

// Refers to a process that the caller started and must keep running while it is measured; nothing
// here stops it.
struct FrontEnd {
    int pid = -1;
    std::uint16_t port = 0;
};

// The runs of the front-ends compared in a row take turns, so that a change in the machine's
// load during the row weighs on each of them alike.
std::vector<Figures> measure(const std::vector<FrontEnd>& fronts, std::uint16_t target,
                             int runs = kRuns) {
    std::vector<std::vector<double>> speeds(fronts.size()), cpus(fronts.size());
    std::vector<bool> failed(fronts.size(), false);
    for (int i = 0; i < runs; ++i) {
        for (std::size_t f = 0; f < fronts.size(); ++f) {
            // One failed download drops the front-end for the rest of the row, and its earlier
            // runs are not reported either. The others carry on.
            if (failed[f])
                continue;
            const double cpu0 = cpuSeconds(fronts[f].pid);
            const double secs = downloadThroughSocks(fronts[f].port, target);
            const double cpu1 = cpuSeconds(fronts[f].pid);
            if (secs <= 0) {
                failed[f] = true;
                continue;
            }
            // 536870912 bytes in 0.5 s come out as about 1073.7 MB/s.
            speeds[f].push_back(static_cast<double>(kTransfer) / secs / 1e6);
            // A run is half a GiB, so the CPU seconds are doubled: 0.4 s used gives 0.8 per GiB.
            cpus[f].push_back((cpu1 - cpu0) / (static_cast<double>(kTransfer) / (1u << 30)));
        }
    }
    std::vector<Figures> figures(fronts.size());
    for (std::size_t f = 0; f < fronts.size(); ++f) {
        if (failed[f])
            continue;
        std::sort(speeds[f].begin(), speeds[f].end());
        std::sort(cpus[f].begin(), cpus[f].end());
        // A front-end that did not fail has exactly runs entries, so the middle index is valid as
        // long as runs is at least 1. Speed and CPU were sorted separately and may come from
        // different runs.
        figures[f] = {speeds[f][runs / 2], cpus[f][runs / 2], true};
    }
    return figures;
}

Figures measure(int pid, std::uint16_t socksPort, std::uint16_t target) {
    return measure({{pid, socksPort}}, target)[0];
}

// Our core in a child process: the engine with one proxy and every connection sent to it.
void print(const char* what, const char* client, const Figures& f) {
    if (!f.ok) {
        std::printf("%-28s %-18s failed\n", what, client);
        return;
    }
    std::printf("%-28s %-18s %9.1f MB/s  %6.3f CPU s/GiB\n", what, client, f.mbps, f.cpuPerGiB);
}

}  // namespace

// Arguments, when given, pick the upstreams whose name contains one of them ("vmess", "ss").
int main(int argc, char** argv) {
    // The SOCKS sends carry no MSG_NOSIGNAL, so a front-end that hangs up early would otherwise
    // kill the benchmark instead of making one download fail.
    signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> only(argv + 1, argv + argc);
    // Matches by substring: "aes-128-gcm" picks both the ss row and the vmess row with that text,
    // while "trojan tls" picks the row on v2ray's server but not the separate trojan section.
    const auto wanted = [&](const std::string& what) {
        if (only.empty())
            return true;
        for (const auto& o : only)
            if (what.find(o) != std::string::npos)
                return true;
        return false;
    };
    Source source;
    std::printf(
        "download of %zu MiB per run, median of %d runs (%d taking turns for the v2ray "
        "rows), all on 127.0.0.1\n",
        kTransfer >> 20, kRuns, kAlternatingRuns);
    std::printf("%-28s %-18s %14s  %s\n", "upstream", "front-end", "throughput", "front-end CPU");

    for (const std::string cipher : {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
        if (!wanted("ss " + cipher))
            continue;
        const std::string password = "bench-password";
        // Lives until the end of the iteration, so the same server serves each front-end compared
        // below.
        auto server = startSsServer(cipher, password);
        if (!server.ok) {
            std::printf("ss-server %s did not start\n", cipher.c_str());
            continue;
        }
        const std::string what = "ss " + cipher;
        {
            auto core = startCore(
                "{name: bench, type: ss, server: 127.0.0.1, port: " + std::to_string(server.port) +
                ", cipher: " + cipher + ", password: " + password + "}");
            print(what.c_str(), "orvane core", measure(core.pid, core.port, source.port()));
            stopCore(core);
        }
        {
            // Declared before the process, so it is destroyed after it and the log's directory
            // outlasts its writer.
            TempDir dir;
            const auto port = freePort();
            ChildProcess local(
                {"ss-local", "-s", "127.0.0.1", "-p", std::to_string(server.port), "-l",
                 std::to_string(port), "-b", "127.0.0.1", "-k", password, "-m", cipher},
                dir / "log.txt");
            // The client is started without waiting for it to listen; measuring earlier could fail
            // the first connect and lose the whole entry.
            waitForTcp(port);
            print(what.c_str(), "ss-local", measure(local.pid(), port, source.port()));
        }
        if (haveProgram("v2ray")) {
            TempDir dir;
            const auto port = freePort();
            // The configuration has to be on disk before v2ray starts. Its "noauth" setting suits
            // the greeting that downloadThroughSocks sends.
            writeFile(
                dir / "v2ray.json",
                R"({"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":)" +
                    std::to_string(port) +
                    R"(,"protocol":"socks","settings":{"auth":"noauth","udp":false}}],)"
                    R"("outbounds":[{"protocol":"shadowsocks","settings":{"servers":[{"address":"127.0.0.1","port":)" +
                    std::to_string(server.port) + R"(,"method":")" + cipher + R"(","password":")" +
                    password + R"("}]}}]})");
            ChildProcess v2({"v2ray", "-config", (dir / "v2ray.json").string()}, dir / "log.txt");
            waitForTcp(port);
            print(what.c_str(), "v2ray", measure(v2.pid(), port, source.port()));
        }
    }

    if (haveProgram("v2ray")) {
        const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
        const std::string tls =
            R"("security":"tls","tlsSettings":{"serverName":"localhost","allowInsecure":true})";
        const struct {
            const char* what;
            const char* protocol;
            const char* network;
            // The part of the proxy entry specific to this protocol; the name, server and port are
            // put in front of it once the server's port is known.
            std::string core;
            // The outbound for v2ray as client, with PORT standing for the server's port. An empty
            // string means the row measures our core alone.
            std::string client;
        } rows[] = {
            {"vmess ws+tls (aes-128-gcm)", "vmess", "ws",
             "type: vmess, uuid: " + uuid +
                 ", cipher: aes-128-gcm, tls: true, servername: localhost, skip-cert-verify: "
                 "true, network: ws, ws-opts: {path: /ws}",
             R"({"protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":PORT,"users":[{"id":")" +
                 uuid +
                 R"(","alterId":0,"security":"aes-128-gcm"}]}]},"streamSettings":{"network":"ws",)" +
                 tls + R"(,"wsSettings":{"path":"/ws"}}})"},
            {"vless tcp+tls", "vless", "tcp",
             "type: vless, uuid: " + uuid +
                 ", tls: true, servername: localhost, skip-cert-verify: true",
             R"({"protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":PORT,"users":[{"id":")" +
                 uuid + R"(","encryption":"none"}]}]},"streamSettings":{"network":"tcp",)" + tls +
                 "}}"},
            // The same TLS stream as VLESS with Trojan's header instead, our core alone (v2ray's
            // Trojan client sends its header only with the first upload, and this download has
            // none): what v2ray's server costs the client, to set beside the trojan row.
            {"trojan tls (v2ray server)", "trojan", "tcp",
             "type: trojan, password: " + uuid + ", sni: localhost, skip-cert-verify: true", ""},
        };
        for (const auto& row : rows) {
            if (!wanted(row.what))
                continue;
            V2rayInbound in;
            in.protocol = row.protocol;
            // The same value is the user id for vmess and vless and the password for trojan, so it
            // must match what the rows give the clients.
            in.secret = uuid;
            in.network = row.network;
            in.tls = true;
            in.path = "/ws";
            auto server = startV2ray(in);
            if (!server.ok) {
                std::printf("v2ray %s did not start\n", row.what);
                continue;
            }
            const std::string at = std::to_string(server.port);
            auto core =
                startCore("{name: bench, server: 127.0.0.1, port: " + at + ", " + row.core + "}");
            // Handled before the replacement below, since an empty text has no PORT to find. The
            // row still gets five runs, like its neighbours.
            if (row.client.empty()) {
                print(row.what, "orvane core",
                      measure({{core.pid, core.port}}, source.port(), kAlternatingRuns)[0]);
                stopCore(core);
                continue;
            }
            std::string client = row.client;
            // Turns "port":PORT into, say, "port":4433. The text must contain PORT, or replace
            // throws because find gave no position.
            client.replace(client.find("PORT"), 4, at);
            auto v2 = startV2rayClient(client);
            // Both front-ends stay up for the whole row so that they can alternate. The order of
            // this list fixes the indexes below: 0 is our core, 1 is v2ray.
            const auto figures = measure({{core.pid, core.port}, {v2.process->pid(), v2.port}},
                                         source.port(), kAlternatingRuns);
            stopCore(core);
            print(row.what, "orvane core", figures[0]);
            print(row.what, "v2ray", figures[1]);
        }
    }

    if (wanted("trojan")) {
        auto server = startTrojanServer("bench-password", freePort());
        if (!server.ok) {
            std::printf("trojan server did not start\n");
            // As with the other servers, a failed start is reported in the output and the exit
            // status remains 0.
            return 0;
        }
        {
            auto core =
                startCore("{name: bench, type: trojan, server: 127.0.0.1, port: " +
                          std::to_string(server.port) +
                          ", password: bench-password, sni: localhost, skip-cert-verify: true}");
            print("trojan", "orvane core", measure(core.pid, core.port, source.port()));
            // The core is stopped before the trojan client starts, so the two do not compete for
            // the machine while being measured.
            stopCore(core);
        }
        auto client = startTrojanClient("bench-password", server.port);
        print("trojan", "trojan client",
              measure(client.process->pid(), client.port, source.port()));
    }
    return 0;
}
