// TUN mode end to end, as root: a "client" network namespace where our core runs with TUN and
// auto-route, an "upstream" namespace joined to it by a veth pair (a /30, as a home router's LAN
// is) that holds the origin (nginx), the LAN's own resolver on the far end of the /30 (the one
// the client's resolv.conf names, as a home router's is), the DNS server the core asks
// (dnsmasq), Debian's ss-server and a UDP echo service. Every namespace, link and file the test
// creates carries the test's process id and is removed again, also on failure. Without the
// privilege to create namespaces the tests are skipped with a message.
#include "../dns/unbound_server.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

const std::string kId = std::to_string(::getpid());
const std::string kClient = "orvt-c-" + kId;
const std::string kUpstream = "orvt-u-" + kId;
const std::string kVethClient = "ovc" + kId.substr(0, 10);
const std::string kVethUpstream = "ovu" + kId.substr(0, 10);
constexpr const char* kOrigin = "10.214.0.1";      // on the upstream's loopback: reached by routing
constexpr const char* kDnsServer = "10.214.0.53";  // dnsmasq the core asks
constexpr const char* kSecureDns = "10.214.0.54";  // unbound: plain, TLS and HTTPS
constexpr const char* kUpstreamLink = "10.213.0.1";  // the LAN: router, resolver, web server
constexpr const char* kClientLink = "10.213.0.2";
constexpr int kEchoPort = 7007;
// The same over IPv6: the client's and the upstream's ends of the link, the origin behind it.
constexpr const char* kOrigin6 = "fd00:214::1";
constexpr const char* kUpstreamLink6 = "fd00:213::1";
constexpr const char* kClientLink6 = "fd00:213::2";

struct Result {
    // Stays -1 when the shell could not be started or was ended by a signal, so a check against 0
    // covers those cases too.
    int code = -1;
    std::string out;
};

// Runs a shell command line made of the test's own constants; returns status and output.
Result sh(const std::string& command) {
    Result r;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return r;
    std::array<char, 4096> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p))
        r.out.append(buf.data(), n);
    // `pclose` returns a wait status and not an exit code, so it has to be unpacked before it can
    // be compared with 0.
    const int status = ::pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string inClient(const std::string& command) {
    return "ip netns exec " + kClient + " " + command;
}

// Forks and runs `argv` without a shell, finding the program through PATH. Standard output goes to
// `stdoutFd`, or to /dev/null when none is given, and standard error is dropped. The child leads
// its own process group, which is what lets `stop` signal it together with its descendants. A
// failed exec ends the child with 127, while a failed fork comes back as -1, which `stop` ignores.
pid_t spawn(const std::vector<std::string>& argv, int stdoutFd = -1) {
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    std::vector<char*> a;
    for (const auto& s : argv)
        a.push_back(const_cast<char*>(s.c_str()));
    // `execvp` needs a null pointer after the last argument. The pointers refer to the strings in
    // `argv`, which stay alive until the exec.
    a.push_back(nullptr);
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(stdoutFd >= 0 ? stdoutFd : devnull, 1);
    ::dup2(devnull, 2);
    ::setpgid(0, 0);
    ::execvp(a[0], a.data());
    ::_exit(127);
}

// Signals the group and then the process itself, since the child may not have reached `setpgid`
// yet. It then blocks until the child has exited, so callers can inspect what it left behind.
// Resetting `pid` to -1 makes a second call harmless, and the guard keeps 0 and -1 away from
// `kill`, where they would address many processes.
void stop(pid_t& pid, int signal = SIGTERM) {
    if (pid <= 0)
        return;
    ::kill(-pid, signal);  // the process group: `ip netns exec` and what it runs
    ::kill(pid, signal);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

// A UDP echo service inside the upstream namespace (a child that joins it), on the origin's
// IPv4 or IPv6 address.
pid_t startEcho(bool v6) {
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    ::setpgid(0, 0);
    const int ns = ::open(("/run/netns/" + kUpstream).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0)
        ::_exit(1);
    const int s = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    sockaddr_storage a{};
    socklen_t size = 0;
    if (v6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(kEchoPort);
        ::inet_pton(AF_INET6, kOrigin6, &a6->sin6_addr);
        size = sizeof *a6;
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(kEchoPort);
        ::inet_pton(AF_INET, kOrigin, &a4->sin_addr);
        size = sizeof *a4;
    }
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), size) != 0)
        ::_exit(1);
    char buf[65536];
    for (;;) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            ::recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0)
            ::sendto(s, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
                     len);
    }
}

// Lines the kernel adds on its own, whenever it likes: the IPv6 link-local and multicast routes
// of a link that came up (their address appears after duplicate address detection). A link of
// ours left behind still shows in the link list, so hiding these hides nothing of ours.
bool kernelNoise(const std::string& line) {
    if (line.find("proto kernel") == std::string::npos)
        return false;
    for (const char* p : {"fe80::", "local fe80:", "multicast ff00::/8", "anycast fe80:"})
        if (line.find(p) != std::string::npos)
            return true;
    return false;
}

// The client namespace's routes (both families, every table), rules and links, one line
// each, sorted.
std::set<std::string> networkState() {
    std::set<std::string> lines;
    for (const char* what : {"route show table all", "-6 route show table all", "rule show",
                             "-6 rule show", "-o link show"}) {
        // Standard output only: `ip` reports on stderr a veth peer whose namespace another
        // test is deleting at that moment ("Peer netns reference is invalid").
        std::istringstream in(sh("(ip -n " + kClient + " " + what + " 2>/dev/null)").out);
        std::string line;
        while (std::getline(in, line)) {
            // Link lines carry counters and states that change on their own: keep name and type.
            if (std::string(what).find("link") != std::string::npos)
                line = line.substr(0, line.find(':', line.find(':') + 1));
            if (kernelNoise(line))
                continue;
            lines.insert(std::string(what) + ": " + line);
        }
    }
    return lines;
}

// Lists the lines found in only one of two snapshots, so a failed comparison shows the leftover or
// lost route instead of two full dumps.
std::string describe(const std::set<std::string>& a, const std::set<std::string>& b) {
    std::string out;
    for (const auto& l : a)
        if (!b.count(l))
            out += "  only before: " + l + "\n";
    for (const auto& l : b)
        if (!a.count(l))
            out += "  only after:  " + l + "\n";
    return out;
}

// How a test's core is set up: TUN on at once unless off(), without CAP_NET_ADMIN, keys added
// to the profile's tun section, the general ipv6, and a dns section in place of the fake-ip one.
struct CoreSetup {
    bool tunOn = true;
    bool dropNetAdmin = false;
    std::string extraTunKeys;
    bool ipv6On = false;
    std::string dnsSection;

    CoreSetup& off() {
        tunOn = false;
        return *this;
    }
    CoreSetup& noNetAdmin() {
        dropNetAdmin = true;
        return *this;
    }
    CoreSetup& tunKeys(std::string keys) {
        extraTunKeys = std::move(keys);
        return *this;
    }
    CoreSetup& ipv6() {
        ipv6On = true;
        return *this;
    }
    CoreSetup& dns(std::string section) {
        dnsSection = std::move(section);
        return *this;
    }
};

// Owns one running core process. The constructor returns once the core has printed its controller
// address, or has failed to do so, and `ok` tells which. The destructor stops the process and
// waits for it, so a test that returns early still leaves no core running.
class Core {
public:
    // Starts tun_core in the client namespace, optionally without CAP_NET_ADMIN.
    Core(const fs::path& home, bool dropNetAdmin) {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        // `ip` enters the namespace first, while it still holds full privileges; the capability is
        // dropped only after that, so joining is not affected.
        std::vector<std::string> argv = {"ip", "netns", "exec", kClient};
        if (dropNetAdmin) {
            for (const char* a : {"capsh", "--drop=cap_net_admin", "--", "-c"})
                argv.emplace_back(a);
            // `capsh` hands everything after "--" to bash, so the command has to be one string.
            // `exec` replaces that shell with the core, leaving no extra process between the core
            // and the signals sent by `stop`.
            argv.push_back(std::string("exec ") + TUN_CORE_PATH + " " + home.string());
        } else {
            argv.emplace_back(TUN_CORE_PATH);
            argv.push_back(home.string());
        }
        // The parent closes its copy of the write end straight after this. Otherwise a core that
        // died early would never produce end of file here, and the loop would run to its deadline.
        pid_ = spawn(argv, fds[1]);
        ::close(fds[1]);
        std::string line;
        pollfd p{fds[0], POLLIN, 0};
        // The deadline is checked between polls of at most 200 ms, so a silent core delays the
        // test by about ten seconds and no longer. Reading single bytes stops exactly at the
        // newline.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
            if (::poll(&p, 1, 200) <= 0)
                continue;
            char c;
            if (::read(fds[0], &c, 1) != 1)
                break;
            line += c;
        }
        ::close(fds[0]);
        const auto at = line.find("controller=");
        if (at != std::string::npos)
            controller_ = line.substr(at + 11, line.find(' ', at) - at - 11);
    }
    ~Core() { stop(pid_); }
    bool ok() const { return !controller_.empty(); }
    pid_t pid() const { return pid_; }
    // Ends the core early with a chosen signal and waits for it. `stop` clears `pid_`, so the
    // destructor later has nothing to do.
    void kill(int signal) { stop(pid_, signal); }

    // curl against the controller inside the client namespace: {status, body}.
    std::pair<int, std::string> api(const std::string& method, const std::string& path,
                                    const std::string& body = {}) const {
        // The controller listens on the client namespace's own loopback, so curl must run inside
        // it. `-w` puts the status on a line of its own after the body, and the last newline
        // separates the two: "\n204" becomes {204, ""}. A failed connection gives status 0.
        std::string cmd = "curl -s --max-time 20 -o - -w '\\n%{http_code}' -X " + method;
        // The body is wrapped in single quotes for the shell, so it must not contain one itself.
        if (!body.empty())
            cmd += " -H 'Content-Type: application/json' --data '" + body + "'";
        const Result r = sh(inClient(cmd + " http://" + controller_ + path));
        const auto nl = r.out.rfind('\n');
        if (nl == std::string::npos)
            return {0, r.out};
        return {std::atoi(r.out.c_str() + nl + 1), r.out.substr(0, nl)};
    }

private:
    pid_t pid_ = -1;
    std::string controller_;
};

class TunNamespaceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0) {
            skip_ = "TUN namespace tests need root (network namespaces, TUN devices)";
            return;
        }
        if (sh("ip netns add " + kClient).code != 0) {
            skip_ = "cannot create network namespaces here";
            return;
        }
        for (const char* tool : {"nginx", "dnsmasq", "ss-server", "capsh", "curl"}) {
            if (sh(std::string("command -v ") + tool + " || test -x /usr/sbin/" + tool).code != 0) {
                skip_ = std::string(tool) + " is not installed";
                return;
            }
        }
        created_ = true;
        const std::string c = "ip -n " + kClient + " ";
        const std::string u = "ip -n " + kUpstream + " ";
        const std::vector<std::string> setup = {
            "ip netns add " + kUpstream,
            c + "link add " + kVethClient + " type veth peer name " + kVethUpstream + " netns " +
                kUpstream,
            c + "link set lo up",
            c + "addr add " + kClientLink + "/30 dev " + kVethClient,
            c + "link set " + kVethClient + " up",
            c + "route add default via " + kUpstreamLink,
            c + "-6 addr add " + kClientLink6 + "/64 dev " + kVethClient + " nodad",
            c + "-6 route add default via " + kUpstreamLink6,
            u + "link set lo up",
            u + "addr add " + kUpstreamLink + "/30 dev " + kVethUpstream,
            u + "link set " + kVethUpstream + " up",
            u + "addr add " + kOrigin + "/32 dev lo",
            u + "addr add " + kDnsServer + "/32 dev lo",
            u + "addr add " + kSecureDns + "/32 dev lo",
            u + "-6 addr add " + kUpstreamLink6 + "/64 dev " + kVethUpstream + " nodad",
            u + "-6 addr add " + kOrigin6 + "/128 dev lo",
        };
        for (const auto& cmd : setup) {
            const Result r = sh(cmd);
            if (r.code != 0) {
                setupError_ = cmd + ": " + r.out;
                return;
            }
        }
        // Programs in the client namespace resolve through the LAN's resolver, on the connected
        // subnet; it knows origin.test by its real address.
        etc_ = fs::path("/etc/netns") / kClient;
        fs::create_directories(etc_);
        std::ofstream(etc_ / "resolv.conf") << "nameserver " << kUpstreamLink << "\n";

        dir_ = fs::temp_directory_path() / ("orvane-tun-test-" + kId);
        fs::create_directories(dir_ / "site");
        fs::create_directories(dir_ / "nginx/logs");
        std::mt19937 gen(7);
        std::string big(6 * 1024 * 1024, '\0');
        for (auto& ch : big)
            ch = static_cast<char>(gen());
        std::ofstream(dir_ / "site/big.bin", std::ios::binary) << big;
        std::ofstream(dir_ / "site/hello.txt") << "hello through the tunnel\n";
        std::ofstream(dir_ / "nginx/nginx.conf")
            << "user root;\nworker_processes 1;\ndaemon off;\nerror_log "
            << (dir_ / "nginx/error.log") << ";\npid " << (dir_ / "nginx/nginx.pid")
            << ";\nevents { worker_connections 1024; }\n"
            << "http {\n  access_log off;\n  client_body_temp_path " << (dir_ / "nginx/body")
            << ";\n  proxy_temp_path " << (dir_ / "nginx/proxy") << ";\n  fastcgi_temp_path "
            << (dir_ / "nginx/fcgi") << ";\n  uwsgi_temp_path " << (dir_ / "nginx/uwsgi")
            << ";\n  scgi_temp_path " << (dir_ / "nginx/scgi") << ";\n  server {\n    listen "
            << kOrigin << ":80;\n    listen " << kUpstreamLink << ":80;\n    listen [" << kOrigin6
            << "]:80;\n    root " << (dir_ / "site") << ";\n  }\n}\n";
        const std::vector<std::string> ns = {"ip", "netns", "exec", kUpstream};
        auto with = [&](std::vector<std::string> argv) {
            argv.insert(argv.begin(), ns.begin(), ns.end());
            return argv;
        };
        nginx_ = spawn(with({"nginx", "-p", (dir_ / "nginx").string(), "-c",
                             (dir_ / "nginx/nginx.conf").string()}));
        dnsmasq_ = spawn(with({"dnsmasq", "--keep-in-foreground", "-C", "/dev/null", "--no-resolv",
                               "--no-hosts", "--bind-interfaces", "--listen-address", kDnsServer,
                               "--address=/origin.test/" + std::string(kOrigin),
                               "--pid-file=" + (dir_ / "dnsmasq.pid").string()}));
        lanResolver_ =
            spawn(with({"dnsmasq", "--keep-in-foreground", "-C", "/dev/null", "--no-resolv",
                        "--no-hosts", "--bind-interfaces", "--listen-address", kUpstreamLink,
                        "--address=/origin.test/" + std::string(kOrigin), "--log-queries",
                        "--log-facility=" + lanLog().string(),
                        "--pid-file=" + (dir_ / "lan-dnsmasq.pid").string()}));
        ss_ = spawn(with({"ss-server", "-s", kUpstreamLink, "-p", "8388", "-k", "tun-test-pw", "-m",
                          "aes-128-gcm", "-u", "-d", kDnsServer}));
        testsupport::UnboundServer::Options secure;
        secure.address = kSecureDns;
        secure.localData = {"dns.test. 300 IN A " + std::string(kSecureDns),
                            "wrong.test. 300 IN A " + std::string(kSecureDns),
                            "secure.test. 300 IN A 10.214.0.77"};
        secure.prefix = {"ip", "netns", "exec", kUpstream};
        unbound_ = std::make_unique<testsupport::UnboundServer>();
        unboundSkip_ = unbound_->start(dir_ / "unbound", secure);
        // The cores the tests start trust the certificate authority that signed unbound's.
        ::setenv("SSL_CERT_FILE", unbound_->caFile().c_str(), 1);
        echo_ = startEcho(false);
        echo6_ = startEcho(true);
        // Everything answers before the tests begin.
        for (int i = 0; i < 100; ++i) {
            const bool up =
                sh("ip netns exec " + kUpstream + " curl -s -o /dev/null http://" +
                   std::string(kOrigin) + "/hello.txt")
                        .code == 0 &&
                sh("ip netns exec " + kUpstream + " ss -lnt | grep -q ':8388'").code == 0;
            if (up)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    static void TearDownTestSuite() {
        stop(nginx_, SIGQUIT);
        stop(dnsmasq_);
        stop(lanResolver_);
        stop(ss_);
        unbound_.reset();
        stop(echo_, SIGKILL);
        stop(echo6_, SIGKILL);
        if (created_)
            sh("ip netns del " + kUpstream);
        sh("ip netns del " + kClient);
        std::error_code ec;
        if (!etc_.empty())
            fs::remove_all(etc_, ec);
        if (!dir_.empty())
            fs::remove_all(dir_, ec);
    }

    void SetUp() override {
        if (!skip_.empty())
            GTEST_SKIP() << skip_;
        ASSERT_TRUE(setupError_.empty()) << setupError_;
    }

    static fs::path lanLog() { return dir_ / "lan-queries.log"; }

    // The queries the LAN's resolver has seen so far.
    static int lanQueries() {
        std::ifstream in(lanLog());
        std::string line;
        int n = 0;
        while (std::getline(in, line))
            n += line.find("query[") != std::string::npos ? 1 : 0;
        return n;
    }

    // A home with config.yaml (mixed port, TUN off) and the test profile; `tunKeys` are added to
    // its tun section.
    fs::path makeHome(const std::string& name, const CoreSetup& setup) {
        const fs::path home = dir_ / name;
        fs::create_directories(home);
        std::ofstream(home / "config.yaml")
            << "mixed-port: 17890\nlog-level: debug\nipv6: " << (setup.ipv6On ? "true" : "false")
            << "\n";
        std::ofstream(home / "profile.yaml")
            << "proxies:\n"
               "  - {name: ss1, type: ss, server: "
            << kUpstreamLink
            << ", port: 8388, cipher: aes-128-gcm, password: tun-test-pw, udp: true}\n"
               "tun: {stack: system, auto-route: true, auto-detect-interface: true, "
               "dns-hijack: ['any:53'], mtu: 9000"
            << setup.extraTunKeys << "}\ndns: "
            << (setup.dnsSection.empty() ? "{enable: true, enhanced-mode: fake-ip, fake-ip-range: "
                                           "198.18.0.1/16, nameserver: ['" +
                                               std::string(kDnsServer) + "']}"
                                         : setup.dnsSection)
            << "\nrules:\n"
               "  - DOMAIN-SUFFIX,origin.test,ss1\n"
               "  - IP-CIDR,"
            << kOrigin << "/32,ss1,no-resolve\n  - IP-CIDR6," << kOrigin6
            << "/128,ss1,no-resolve\n  - MATCH,DIRECT\n";
        return home;
    }

    // Starts a core with the profile loaded; TUN on when asked.
    std::unique_ptr<Core> startCore(const std::string& name, const CoreSetup& setup = CoreSetup()) {
        const fs::path home = makeHome(name, setup);
        auto core = std::make_unique<Core>(home, setup.dropNetAdmin);
        if (!core->ok())
            return nullptr;
        const auto put = core->api("PUT", "/configs",
                                   R"({"path":")" + (home / "profile.yaml").string() + R"("})");
        EXPECT_EQ(put.first, 204) << put.second;
        if (setup.tunOn) {
            const auto patch = core->api("PATCH", "/configs", R"({"tun":{"enable":true}})");
            EXPECT_EQ(patch.first, 204) << patch.second;
        }
        return core;
    }

    // The Tun connections listed while `command` runs in the background (polled every 100 ms).
    static std::vector<Json> tunConnectionsDuring(const Core& core, const std::string& command,
                                                  Result& outcome) {
        std::vector<Json> seen;
        std::atomic<bool> done{false};
        // The command runs on its own thread because `sh` blocks until it ends. `outcome` is
        // written there and may be read only after the join, which also guarantees that a download
        // is complete when the caller hashes it.
        std::thread runner([&] {
            outcome = sh(command);
            done = true;
        });
        // Stops at the first poll that lists a Tun connection, or when the command ends. An empty
        // result therefore means that no poll saw one during the whole command.
        while (!done && seen.empty()) {
            const auto [status, body] = core.api("GET", "/connections");
            // With exceptions turned off, a malformed body gives a discarded value. It is not an
            // object, so that poll simply counts as having seen nothing.
            const Json j = Json::parse(body, nullptr, false);
            if (status == 200 && j.is_object() && j["connections"].is_array())
                for (const auto& c : j["connections"])
                    if (c["metadata"]["type"] == "Tun")
                        seen.push_back(c);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        runner.join();
        return seen;
    }

    // curl's executable as the system names it (links resolved).
    static std::string curlPath() {
        std::string out = sh("readlink -f \"$(command -v curl)\"").out;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    // Whether a fetch of `url` from the client went through the core (a Tun connection).
    static bool throughCore(const Core& core, const std::string& url) {
        Result curl;
        const auto seen = tunConnectionsDuring(
            core, inClient("curl -sS --max-time 30 --limit-rate 3M -o /dev/null " + url), curl);
        EXPECT_EQ(curl.code, 0) << url << ": " << curl.out;
        return !seen.empty();
    }

    static std::string sha256(const fs::path& p) {
        const Result r = sh("sha256sum " + p.string());
        // The digest is the first 64 characters of the output; the file name after it must go, or
        // two equal files would compare as different.
        return r.out.substr(0, 64);
    }

    static inline std::string skip_;
    static inline std::string setupError_;
    static inline bool created_ = false;
    static inline fs::path etc_;
    static inline fs::path dir_;
    static inline std::unique_ptr<testsupport::UnboundServer> unbound_;
    static inline std::string unboundSkip_;
    static inline pid_t nginx_ = -1, dnsmasq_ = -1, lanResolver_ = -1, ss_ = -1, echo_ = -1,
                        echo6_ = -1;
};

TEST_F(TunNamespaceTest, TcpByAddressThroughTunAndShadowsocks) {
    const auto before = networkState();
    auto core = startCore("home-tcp");
    ASSERT_TRUE(core) << "the core did not start";
    EXPECT_NE(before, networkState()) << "TUN on should add a device and routes";
    const fs::path out = dir_ / "tcp.bin";
    Result curl;
    const auto seen =
        tunConnectionsDuring(*core,
                             inClient("curl -sS --max-time 30 --limit-rate 3M -o " + out.string() +
                                      " http://" + std::string(kOrigin) + "/big.bin"),
                             curl);
    EXPECT_EQ(curl.code, 0) << curl.out;
    EXPECT_EQ(sha256(out), sha256(dir_ / "site/big.bin"));
    ASSERT_FALSE(seen.empty()) << "no connection of type Tun was listed";
    const Json& c = seen.front();
    EXPECT_EQ(c["metadata"]["network"], "tcp");
    EXPECT_EQ(c["metadata"]["destinationIP"], kOrigin);
    EXPECT_EQ(c["metadata"]["destinationPort"], "80");
    EXPECT_EQ(c["rule"], "IPCIDR");
    EXPECT_EQ(c["chains"], Json::array({"ss1"}));
    EXPECT_EQ(c["metadata"]["processPath"], curlPath()) << "the program behind the packets";
}

// Both routings (the LAN through the core, or the LAN on its own routes) capture every DNS
// query, the LAN's resolver on the connected subnet included.
class TunRoutingTest : public TunNamespaceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TunRoutingTest, LanResolverIsCapturedAndTheLanStaysReachable) {
    const bool strict = GetParam();
    auto core = startCore(strict ? "home-strict" : "home-loose",
                          CoreSetup().off().tunKeys(strict ? ", strict-route: true" : ""));
    ASSERT_TRUE(core) << "the core did not start";
    // Without TUN the LAN's resolver answers, and its log counts the query.
    const int untouched = lanQueries();
    const Result real = sh(inClient("dig +short +time=3 +tries=1 origin.test"));
    EXPECT_EQ(real.out, std::string(kOrigin) + "\n");
    for (int i = 0; i < 20 && lanQueries() == untouched; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GT(lanQueries(), untouched) << "the LAN resolver's log does not count queries";

    const auto on = core->api("PATCH", "/configs", R"({"tun":{"enable":true}})");
    ASSERT_EQ(on.first, 204) << on.second;
    EXPECT_NE(sh("ip -n " + kClient + " rule show").out.find("lookup 2022"), std::string::npos);
    const int lanBefore = lanQueries();

    // The name resolves, through resolv.conf's server on the LAN, to an address of the fake
    // range: over UDP, and over TCP to the same server.
    for (const char* how : {"", "+tcp "}) {
        const Result dig = sh(inClient(std::string("dig +short +time=3 +tries=1 ") + how +
                                       "origin.test @" + kUpstreamLink));
        EXPECT_EQ(dig.code, 0) << dig.out;
        EXPECT_EQ(dig.out.rfind("198.18.", 0), 0u) << how << dig.out;
    }
    const Result lookup = sh(inClient("getent ahostsv4 origin.test"));
    EXPECT_EQ(lookup.out.rfind("198.18.", 0), 0u) << lookup.out;

    // By name through the proxy the DOMAIN-SUFFIX rule chooses.
    const fs::path out = dir_ / (strict ? "dns-strict.bin" : "dns-loose.bin");
    Result curl;
    auto seen = tunConnectionsDuring(*core,
                                     inClient("curl -sS --max-time 30 --limit-rate 3M -o " +
                                              out.string() + " http://origin.test/big.bin"),
                                     curl);
    EXPECT_EQ(curl.code, 0) << curl.out;
    EXPECT_EQ(sha256(out), sha256(dir_ / "site/big.bin"));
    ASSERT_FALSE(seen.empty()) << "no connection of type Tun was listed";
    EXPECT_EQ(seen.front()["metadata"]["host"], "origin.test");
    EXPECT_EQ(seen.front()["rule"], "DomainSuffix");
    EXPECT_EQ(seen.front()["chains"], Json::array({"ss1"}));
    // curl's socket is connected to the fake address: that is what names it.
    EXPECT_EQ(seen.front()["metadata"]["processPath"], curlPath());

    // A host on the LAN answers: through the core and out DIRECT when the routing is strict,
    // on the LAN's own route otherwise.
    const fs::path lan = dir_ / (strict ? "lan-strict.bin" : "lan-loose.bin");
    seen = tunConnectionsDuring(*core,
                                inClient("curl -sS --max-time 30 --limit-rate 3M -o " +
                                         lan.string() + " http://" + kUpstreamLink + "/big.bin"),
                                curl);
    EXPECT_EQ(curl.code, 0) << curl.out;
    EXPECT_EQ(sha256(lan), sha256(dir_ / "site/big.bin"));
    if (strict) {
        ASSERT_FALSE(seen.empty()) << "the LAN fetch did not go through the core";
        EXPECT_EQ(seen.front()["chains"], Json::array({"DIRECT"}));
    } else {
        EXPECT_TRUE(seen.empty()) << seen.front().dump();
    }

    // Not one of those queries reached the LAN's resolver.
    EXPECT_EQ(lanQueries(), lanBefore);
}

INSTANTIATE_TEST_SUITE_P(Routing, TunRoutingTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Strict" : "Loose"; });

TEST_F(TunNamespaceTest, EncryptedNameserversAnswerHijackedQueries) {
    if (!unboundSkip_.empty())
        GTEST_SKIP() << unboundSkip_;
    // The server named dns.test (its certificate's name) answers over TLS and over HTTPS; by the
    // name wrong.test, the same server's certificate does not match and nothing is answered.
    const struct {
        const char* server;
        const char* expected;
    } cases[] = {
        {"tls://dns.test", "10.214.0.77\n"},
        {"https://dns.test/dns-query", "10.214.0.77\n"},
        {"tls://wrong.test", ""},
        {"https://wrong.test/dns-query", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto core =
            startCore("home-secure-" + std::to_string(n++),
                      CoreSetup().dns("{enable: true, enhanced-mode: normal, nameserver: ['" +
                                      std::string(c.server) + "'], default-nameserver: ['" +
                                      kSecureDns + "']}"));
        ASSERT_TRUE(core) << "the core did not start";
        const Result dig =
            sh(inClient("dig +short +time=5 +tries=1 secure.test @" + std::string(kUpstreamLink)));
        EXPECT_EQ(dig.out, c.expected) << c.server;
    }
}

TEST_F(TunNamespaceTest, RouteExcludeAddressLeavesANetworkToTheSystem) {
    auto core = startCore("home-exclude",
                          CoreSetup().tunKeys(", strict-route: true, route-exclude-address: ['" +
                                              std::string(kOrigin) + "/32']"));
    ASSERT_TRUE(core) << "the core did not start";
    EXPECT_FALSE(throughCore(*core, "http://" + std::string(kOrigin) + "/big.bin"));
    EXPECT_TRUE(throughCore(*core, "http://" + std::string(kUpstreamLink) + "/big.bin"));
}

TEST_F(TunNamespaceTest, RouteAddressTakesOnlyTheNetworksItNames) {
    auto core =
        startCore("home-include",
                  CoreSetup().tunKeys(", strict-route: true, route-address: ['10.214.0.0/24']"));
    ASSERT_TRUE(core) << "the core did not start";
    EXPECT_TRUE(throughCore(*core, "http://" + std::string(kOrigin) + "/big.bin"));
    EXPECT_FALSE(throughCore(*core, "http://" + std::string(kUpstreamLink) + "/big.bin"));
}

TEST_F(TunNamespaceTest, DeviceDeletedFromOutsideTurnsTunOffAndRestoresTheRouting) {
    const auto before = networkState();
    auto core = startCore("home-deleted");
    ASSERT_TRUE(core) << "the core did not start";
    ASSERT_EQ(sh("ip -n " + kClient + " link del orvane-tun").code, 0);
    bool off = false;
    for (int i = 0; i < 50 && !off; ++i) {
        const auto configs = core->api("GET", "/configs");
        off = Json::parse(configs.second, nullptr, false)["tun"]["enable"] == false;
        if (!off)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(off) << "GET /configs still shows TUN on 5 s after the device went";
    EXPECT_EQ(before, networkState()) << describe(before, networkState());
    // Direct again, on the system's routes.
    const Result r =
        sh(inClient("curl -sS --max-time 10 http://" + std::string(kOrigin) + "/hello.txt"));
    EXPECT_EQ(r.out, "hello through the tunnel\n");
}

TEST_F(TunNamespaceTest, UdpDatagramEchoesThroughTun) {
    auto core = startCore("home-udp");
    ASSERT_TRUE(core) << "the core did not start";
    // bash's /dev/udp sends one datagram; timeout bounds the wait for the echo.
    const std::string script = "exec 3<>/dev/udp/" + std::string(kOrigin) + "/" +
                               std::to_string(kEchoPort) +
                               "; printf 'ping-through-tun' >&3; timeout 5 head -c 16 <&3";
    const Result r = sh(inClient("bash -c \"" + script + "\""));
    EXPECT_EQ(r.out, "ping-through-tun");
    const auto [status, body] = core->api("GET", "/connections");
    const Json j = Json::parse(body, nullptr, false);
    bool listed = false;
    for (const auto& c : j.value("connections", Json::array()))
        listed = listed || (c["metadata"]["type"] == "Tun" && c["metadata"]["network"] == "udp");
    EXPECT_TRUE(listed) << body;
}

TEST_F(TunNamespaceTest, Ipv6TcpAndUdpGoThroughTheDevice) {
    const auto before = networkState();
    auto core = startCore("home-v6", CoreSetup().ipv6());
    ASSERT_TRUE(core) << "the core did not start";
    EXPECT_NE(sh("ip -n " + kClient + " -6 rule show").out.find("lookup 2022"), std::string::npos);
    const fs::path out = dir_ / "v6.bin";
    Result curl;
    const auto seen =
        tunConnectionsDuring(*core,
                             inClient("curl -sS -6 --max-time 30 --limit-rate 3M -o " +
                                      out.string() + " http://[" + kOrigin6 + "]/big.bin"),
                             curl);
    EXPECT_EQ(curl.code, 0) << curl.out;
    EXPECT_EQ(sha256(out), sha256(dir_ / "site/big.bin"));
    ASSERT_FALSE(seen.empty()) << "no connection of type Tun was listed";
    EXPECT_EQ(seen.front()["metadata"]["destinationIP"], kOrigin6);
    EXPECT_EQ(seen.front()["chains"], Json::array({"ss1"}));

    // A datagram comes back unchanged (the kernel drops one whose checksum is wrong).
    const std::string script =
        "exec 3<>/dev/udp/" + std::string(kOrigin6) + "/" + std::to_string(kEchoPort) +
        "; printf 'ping-through-tun-over-ipv6' >&3; timeout 5 head -c 26 <&3";
    const Result echo = sh(inClient("bash -c \"" + script + "\""));
    EXPECT_EQ(echo.out, "ping-through-tun-over-ipv6");
    const auto [status, body] = core->api("GET", "/connections");
    bool listed = false;
    for (const auto& c : Json::parse(body, nullptr, false).value("connections", Json::array()))
        listed = listed ||
                 (c["metadata"]["network"] == "udp" && c["metadata"]["destinationIP"] == kOrigin6);
    EXPECT_TRUE(listed) << body;

    // Names get fake IPv6 answers too, and those reach the origin by name.
    const Result aaaa = sh(inClient("dig +short +time=3 +tries=1 AAAA origin.test"));
    EXPECT_EQ(aaaa.out.rfind("fdfe:dcba:9876::", 0), 0u) << aaaa.out;
    const Result byName = sh(inClient("curl -sS -6 --max-time 10 http://origin.test/hello.txt"));
    EXPECT_EQ(byName.out, "hello through the tunnel\n");

    core->kill(SIGTERM);
    EXPECT_EQ(before, networkState()) << describe(before, networkState());
}

TEST_F(TunNamespaceTest, PatchOffRemovesDeviceAndRoutes) {
    const auto before = networkState();
    auto core = startCore("home-off");
    ASSERT_TRUE(core) << "the core did not start";
    const auto on = networkState();
    EXPECT_NE(before, on);
    const auto [status, body] = core->api("PATCH", "/configs", R"({"tun":{"enable":false}})");
    EXPECT_EQ(status, 204) << body;
    EXPECT_EQ(before, networkState()) << describe(before, networkState());
    const auto configs = core->api("GET", "/configs");
    EXPECT_EQ(Json::parse(configs.second, nullptr, false)["tun"]["enable"], false);
    // Direct again: the origin answers and the core lists nothing of type Tun.
    Result curl;
    const auto seen = tunConnectionsDuring(
        *core,
        inClient("curl -sS --max-time 10 --limit-rate 2M -o /dev/null http://" +
                 std::string(kOrigin) + "/big.bin"),
        curl);
    EXPECT_EQ(curl.code, 0) << curl.out;
    EXPECT_TRUE(seen.empty());
}

TEST_F(TunNamespaceTest, SigtermLeavesNothingBehind) {
    const auto before = networkState();
    auto core = startCore("home-term");
    ASSERT_TRUE(core) << "the core did not start";
    EXPECT_NE(before, networkState());
    core->kill(SIGTERM);
    const auto after = networkState();
    EXPECT_EQ(before, after) << describe(before, after);
}

TEST_F(TunNamespaceTest, WithoutNetAdminTheErrorNamesThePrivilegeAndTheMixedPortServes) {
    const auto before = networkState();
    auto core = startCore("home-nopriv", CoreSetup().off().noNetAdmin());
    ASSERT_TRUE(core) << "the core did not start";
    const auto [status, body] = core->api("PATCH", "/configs", R"({"tun":{"enable":true}})");
    EXPECT_EQ(status, 400);
    EXPECT_NE(body.find("privilege"), std::string::npos) << body;
    EXPECT_NE(body.find("CAP_NET_ADMIN"), std::string::npos) << body;
    const auto configs = core->api("GET", "/configs");
    EXPECT_EQ(Json::parse(configs.second, nullptr, false)["tun"]["enable"], false);
    EXPECT_EQ(before, networkState()) << describe(before, networkState());
    const Result r = sh(inClient("curl -sS --max-time 10 -x http://127.0.0.1:17890 http://" +
                                 std::string(kOrigin) + "/hello.txt"));
    EXPECT_EQ(r.out, "hello through the tunnel\n");
}

}  // namespace
