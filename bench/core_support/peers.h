// Shared pieces of the core benchmarks: the engine in a process of its own, Debian's dante and
// haproxy as comparison peers, a loopback origin, SOCKS5/CONNECT client handshakes, CPU and
// memory readings from /proc. Header-only; every server listens on 127.0.0.1.
#pragma once

#include "engine/engine.h"
#include "engine/running_config.h"
#include "inbound/tun_inbound.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// mkdtemp() writes the generated name over the trailing XXXXXX, which is why a modifiable string
// is passed. A failure aborts the benchmark, and removing the directory is left to the caller.
inline fs::path makeTempDir(const char* tag) {
    std::string t =
        (fs::temp_directory_path() / (std::string("orvane-bench-") + tag + "-XXXXXX")).string();
    if (!::mkdtemp(t.data()))
        std::abort();
    return t;
}

// The kernel chooses the port while the socket is bound to port 0. Nothing holds it after the
// close, so start the server that needs it soon.
inline int freePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// The caller owns the returned socket and must close it; -1 means that the connection failed.
inline int connectTo(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    // Without this, small writes could be held back until earlier data is acknowledged, which
    // would distort latency figures.
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

// Probes with real connections, so the server sees each successful one open and close at once.
// With the 20 ms pause, the default limit allows at most about 500 attempts.
inline bool waitForPort(int port, int ms = 10000) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        const int s = connectTo(port);
        if (s >= 0) {
            ::close(s);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Has no time limit of its own: it blocks until n bytes came, or gives false on an error or a
// closed connection. By then part of the data may already have been taken from the socket.
inline bool readExact(int s, void* p, std::size_t n) {
    auto* c = static_cast<char*>(p);
    while (n > 0) {
        const ssize_t r = ::recv(s, c, n, 0);
        if (r <= 0)
            return false;
        c += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

inline bool writeAll(int s, const void* p, std::size_t n) {
    const auto* c = static_cast<const char*>(p);
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into a false result instead of a
        // SIGPIPE that would end the process.
        const ssize_t r = ::send(s, c, n, MSG_NOSIGNAL);
        if (r <= 0)
            return false;
        c += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// SOCKS5 no-auth CONNECT to 127.0.0.1:port, sent in one write (greeting + request).
inline bool socks5Connect(int s, int port) {
    // The first three bytes are the greeting, the other ten the request, with the port's high byte
    // first: 8080 becomes 31, 144.
    const unsigned char req[] = {5,
                                 1,
                                 0,
                                 5,
                                 1,
                                 0,
                                 1,
                                 127,
                                 0,
                                 0,
                                 1,
                                 static_cast<unsigned char>(port >> 8),
                                 static_cast<unsigned char>(port & 0xff)};
    if (!writeAll(s, req, sizeof req))
        return false;
    // Two bytes answer the greeting and ten the request, so rep[1] is the chosen method and rep[3]
    // the result of the connect. Reading exactly 12 leaves any tunnelled data in the socket.
    unsigned char rep[12];
    return readExact(s, rep, sizeof rep) && rep[1] == 0 && rep[3] == 0;
}

inline bool httpConnect(int s, int port) {
    const std::string req =
        "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (!writeAll(s, req.data(), req.size()))
        return false;
    std::string got;
    char c;
    // Reading byte by byte stops right at the blank line, so nothing the origin sends afterwards
    // is swallowed. The 4096 limit ends the loop for an answer without one.
    while (got.size() < 4096 && got.find("\r\n\r\n") == std::string::npos) {
        if (::recv(s, &c, 1, 0) != 1)
            return false;
        got += c;
    }
    return got.rfind("HTTP/1.1 200", 0) == 0;
}

// The engine in a child process, with `profile` loaded. Fork before the parent starts threads.
inline pid_t startEngine(int port, const std::string& profile) {
    // Only the parent returns from here. The child stays below until it is killed or exits, so it
    // never runs the caller's code.
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    const fs::path home = makeTempDir("home");
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the engine reads it.
    std::ofstream(home / "config.yaml")
        << "mixed-port: " << port << "\nlog-level: silent\nmode: Rule\n";
    std::ofstream(home / "profile.yaml") << profile;
    auto engine = clash::makeEngine();
    engine->setHomeDir(home);
    if (auto e = engine->startService()) {
        std::fprintf(stderr, "engine: %s\n", e->c_str());
        ::_exit(1);
    }
    if (auto e = engine->loadProfile(home / "profile.yaml")) {
        std::fprintf(stderr, "engine profile: %s\n", e->c_str());
        ::_exit(1);
    }
    // pause() returns after a handled signal, hence the loop.
    for (;;)
        ::pause();
}

// The first element must be a full path, since execv() does not search PATH. The parent gets a pid
// even if the program cannot be run; that shows only later, as exit status 127.
inline pid_t spawn(const std::vector<std::string>& argv) {
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    std::vector<char*> a;
    for (const auto& s : argv)
        a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execv(a[0], a.data());
    ::_exit(127);
}

inline void stop(pid_t pid) {
    // The check is essential: kill() with 0 or -1 would signal a whole process group or every
    // process it may reach, not one child.
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

// Returns as soon as the process is forked, so use waitForPort() before connecting. `dir` must
// exist and holds both the configuration and the pid file.
inline pid_t startDante(int port, const fs::path& dir) {
    std::ofstream(dir / "danted.conf")
        << "logoutput: /dev/null\ninternal: 127.0.0.1 port = " << port
        << "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
           "user.privileged: root\nuser.unprivileged: nobody\n"
           "client pass {\n from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
           "socks pass {\n from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n";
    return spawn({"/usr/sbin/danted", "-f", (dir / "danted.conf").string(), "-p",
                  (dir / "danted.pid").string()});
}

// `splice`: haproxy moves the bytes with splice(2) whenever it can (option splice-auto).
inline pid_t startHaproxy(int port, int origin, const fs::path& dir, bool splice = false) {
    // Separate names let the plain and the splicing variant run side by side from one directory.
    const fs::path config = dir / (splice ? "haproxy-splice.cfg" : "haproxy.cfg");
    // Splicing takes a pipe pair per connection: haproxy sizes its descriptor need from maxconn,
    // and 9000 would pass the hard limit of 20,000 open files here.
    std::ofstream(config) << "global\n  maxconn " << (splice ? 4000 : 9000)
                          << "\ndefaults\n  mode tcp\n  timeout connect 5s\n"
                             "  timeout client 120s\n  timeout server 120s\n"
                          << (splice ? "  option splice-auto\n" : "")
                          << "frontend f\n  bind 127.0.0.1:" << port
                          << "\n  default_backend b\nbackend b\n  server o 127.0.0.1:" << origin
                          << "\n";
    // With -db haproxy stays in the foreground, so the returned pid is the one that stop() has to
    // end.
    return spawn({"/usr/sbin/haproxy", "-db", "-f", config.string()});
}

// CPU seconds (user + system) of a process and all of its descendants.
inline double cpuSeconds(pid_t root) {
    std::vector<pid_t> tree{root};
    const long ticks = ::sysconf(_SC_CLK_TCK);
    double total = 0;
    // The list grows while it is walked, so it is indexed; push_back() may invalidate iterators.
    // Each entry costs one scan of /proc for its children: root 100 adds 101, 101 adds 102, and
    // the pass for 102 finds nothing more.
    for (std::size_t i = 0; i < tree.size(); ++i) {
        if (DIR* d = ::opendir("/proc")) {
            while (dirent* e = ::readdir(d)) {
                // Names that are not numbers, such as "self", convert to 0 and are skipped.
                const pid_t pid = std::atoi(e->d_name);
                if (pid <= 0)
                    continue;
                std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
                std::string line;
                std::getline(st, line);
                const auto close = line.rfind(')');
                if (close == std::string::npos)
                    continue;
                std::istringstream rest(line.substr(close + 2));
                std::string state;
                long ppid = 0;
                rest >> state >> ppid;
                if (ppid == tree[i])
                    tree.push_back(pid);
            }
            ::closedir(d);
        }
    }
    // Times are read only once the tree is complete. A process that has vanished meanwhile has no
    // stat line and adds nothing.
    for (pid_t pid : tree) {
        std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(st, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 2));
        std::vector<std::string> f;
        std::string x;
        while (rest >> x)
            f.push_back(x);
        // The fields start at the process state, so indexes 11 and 12 are user and system ticks,
        // and at least 13 fields are needed.
        if (f.size() > 12)
            total += (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(ticks);
    }
    return total;
}

// Gives -1 if the process is gone or has no VmRSS line. atol() skips the blanks after the label
// and stops before "kB".
inline long rssKiB(pid_t pid) {
    std::ifstream st("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(st, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

template <class T>
T median(std::vector<T> v) {
    // Sorts its own copy, leaving the caller's order alone. With an even count the upper middle is
    // taken: 1, 2, 3, 4 gives 3.
    std::sort(v.begin(), v.end());
    return v.empty() ? T{} : v[v.size() / 2];
}

}  // namespace bench
