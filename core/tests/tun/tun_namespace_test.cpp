// TUN mode end to end, as root: a "client" network namespace where our core runs with TUN and
// auto-route, an "upstream" namespace joined to it by a veth pair that holds the origin (nginx),
// a DNS server (dnsmasq), Debian's ss-server and a UDP echo service. Every namespace, link and
// file the test creates carries the test's process id and is removed again, also on failure.
// Without the privilege to create namespaces the tests are skipped with a message.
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
constexpr const char* kDnsServer = "10.214.0.53";  // dnsmasq
constexpr const char* kUpstreamLink = "10.213.0.1";
constexpr const char* kClientLink = "10.213.0.2";
constexpr int kEchoPort = 7007;

struct Result {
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
    const int status = ::pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string inClient(const std::string& command) {
    return "ip netns exec " + kClient + " " + command;
}

pid_t spawn(const std::vector<std::string>& argv, int stdoutFd = -1) {
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    std::vector<char*> a;
    for (const auto& s : argv)
        a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(stdoutFd >= 0 ? stdoutFd : devnull, 1);
    ::dup2(devnull, 2);
    ::setpgid(0, 0);
    ::execvp(a[0], a.data());
    ::_exit(127);
}

void stop(pid_t& pid, int signal = SIGTERM) {
    if (pid <= 0)
        return;
    ::kill(-pid, signal);  // the process group: `ip netns exec` and what it runs
    ::kill(pid, signal);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

// A UDP echo service inside the upstream namespace (a child that joins it).
pid_t startEcho() {
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    ::setpgid(0, 0);
    const int ns = ::open(("/run/netns/" + kUpstream).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0)
        ::_exit(1);
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kEchoPort);
    ::inet_pton(AF_INET, kOrigin, &a.sin_addr);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        ::_exit(1);
    char buf[65536];
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            ::recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0)
            ::sendto(s, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
                     len);
    }
}

// The client namespace's routes, rules and links, one line each, sorted.
std::set<std::string> networkState() {
    std::set<std::string> lines;
    for (const char* what : {"route show table all", "rule show", "-6 rule show", "-o link show"}) {
        std::istringstream in(sh("ip -n " + kClient + " " + what).out);
        std::string line;
        while (std::getline(in, line)) {
            // Link lines carry counters and states that change on their own: keep name and type.
            if (std::string(what).find("link") != std::string::npos)
                line = line.substr(0, line.find(':', line.find(':') + 1));
            lines.insert(std::string(what) + ": " + line);
        }
    }
    return lines;
}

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

class Core {
public:
    // Starts tun_core in the client namespace, optionally without CAP_NET_ADMIN.
    Core(const fs::path& home, bool dropNetAdmin) {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        std::vector<std::string> argv = {"ip", "netns", "exec", kClient};
        if (dropNetAdmin) {
            for (const char* a : {"capsh", "--drop=cap_net_admin", "--", "-c"})
                argv.emplace_back(a);
            argv.push_back(std::string("exec ") + TUN_CORE_PATH + " " + home.string());
        } else {
            argv.emplace_back(TUN_CORE_PATH);
            argv.push_back(home.string());
        }
        pid_ = spawn(argv, fds[1]);
        ::close(fds[1]);
        std::string line;
        pollfd p{fds[0], POLLIN, 0};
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
    void kill(int signal) { stop(pid_, signal); }

    // curl against the controller inside the client namespace: {status, body}.
    std::pair<int, std::string> api(const std::string& method, const std::string& path,
                                    const std::string& body = {}) const {
        std::string cmd = "curl -s --max-time 20 -o - -w '\\n%{http_code}' -X " + method;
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
            c + "addr add " + kClientLink + "/24 dev " + kVethClient,
            c + "link set " + kVethClient + " up",
            c + "route add default via " + kUpstreamLink,
            u + "link set lo up",
            u + "addr add " + kUpstreamLink + "/24 dev " + kVethUpstream,
            u + "link set " + kVethUpstream + " up",
            u + "addr add " + kOrigin + "/32 dev lo",
            u + "addr add " + kDnsServer + "/32 dev lo",
        };
        for (const auto& cmd : setup) {
            const Result r = sh(cmd);
            if (r.code != 0) {
                setupError_ = cmd + ": " + r.out;
                return;
            }
        }
        // Programs in the client namespace resolve through a server that only TUN's DNS
        // hijack can make them reach by name: resolv.conf names the upstream's DNS server.
        etc_ = fs::path("/etc/netns") / kClient;
        fs::create_directories(etc_);
        std::ofstream(etc_ / "resolv.conf") << "nameserver " << kDnsServer << "\n";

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
            << kOrigin << ":80;\n    root " << (dir_ / "site") << ";\n  }\n}\n";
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
        ss_ = spawn(with({"ss-server", "-s", kUpstreamLink, "-p", "8388", "-k", "tun-test-pw", "-m",
                          "aes-128-gcm", "-u", "-d", kDnsServer}));
        echo_ = startEcho();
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
        stop(ss_);
        stop(echo_, SIGKILL);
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

    // A home with config.yaml (mixed port, TUN off) and the test profile.
    fs::path makeHome(const std::string& name) {
        const fs::path home = dir_ / name;
        fs::create_directories(home);
        std::ofstream(home / "config.yaml") << "mixed-port: 17890\nlog-level: debug\n";
        std::ofstream(home / "profile.yaml")
            << "proxies:\n"
               "  - {name: ss1, type: ss, server: "
            << kUpstreamLink
            << ", port: 8388, cipher: aes-128-gcm, password: tun-test-pw, udp: true}\n"
               "tun: {stack: system, auto-route: true, auto-detect-interface: true, "
               "dns-hijack: ['any:53'], mtu: 9000}\n"
               "dns: {enable: true, enhanced-mode: fake-ip, fake-ip-range: 198.18.0.1/16, "
               "nameserver: ['"
            << kDnsServer
            << "']}\n"
               "rules:\n"
               "  - DOMAIN-SUFFIX,origin.test,ss1\n"
               "  - IP-CIDR,"
            << kOrigin << "/32,ss1,no-resolve\n  - MATCH,DIRECT\n";
        return home;
    }

    // Starts a core with the profile loaded; TUN on when asked.
    std::unique_ptr<Core> startCore(const std::string& name, bool tun, bool dropNetAdmin = false) {
        const fs::path home = makeHome(name);
        auto core = std::make_unique<Core>(home, dropNetAdmin);
        if (!core->ok())
            return nullptr;
        const auto put = core->api("PUT", "/configs",
                                   R"({"path":")" + (home / "profile.yaml").string() + R"("})");
        EXPECT_EQ(put.first, 204) << put.second;
        if (tun) {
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
        std::thread runner([&] {
            outcome = sh(command);
            done = true;
        });
        while (!done && seen.empty()) {
            const auto [status, body] = core.api("GET", "/connections");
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

    static std::string sha256(const fs::path& p) {
        const Result r = sh("sha256sum " + p.string());
        return r.out.substr(0, 64);
    }

    static inline std::string skip_;
    static inline std::string setupError_;
    static inline bool created_ = false;
    static inline fs::path etc_;
    static inline fs::path dir_;
    static inline pid_t nginx_ = -1, dnsmasq_ = -1, ss_ = -1, echo_ = -1;
};

TEST_F(TunNamespaceTest, TcpByAddressThroughTunAndShadowsocks) {
    const auto before = networkState();
    auto core = startCore("home-tcp", true);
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

TEST_F(TunNamespaceTest, HostNameResolvesToFakeAddressAndMatchesDomainRule) {
    auto core = startCore("home-dns", true);
    ASSERT_TRUE(core) << "the core did not start";
    // The name resolves (through resolv.conf's server, hijacked) to an address of the fake range.
    const Result lookup = sh(inClient("getent ahostsv4 origin.test"));
    EXPECT_EQ(lookup.code, 0) << lookup.out;
    EXPECT_EQ(lookup.out.rfind("198.18.", 0), 0u) << lookup.out;
    const fs::path out = dir_ / "dns.bin";
    Result curl;
    const auto seen = tunConnectionsDuring(*core,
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
}

TEST_F(TunNamespaceTest, UdpDatagramEchoesThroughTun) {
    auto core = startCore("home-udp", true);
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

TEST_F(TunNamespaceTest, PatchOffRemovesDeviceAndRoutes) {
    const auto before = networkState();
    auto core = startCore("home-off", true);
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
    auto core = startCore("home-term", true);
    ASSERT_TRUE(core) << "the core did not start";
    EXPECT_NE(before, networkState());
    core->kill(SIGTERM);
    const auto after = networkState();
    EXPECT_EQ(before, after) << describe(before, after);
}

TEST_F(TunNamespaceTest, WithoutNetAdminTheErrorNamesThePrivilegeAndTheMixedPortServes) {
    const auto before = networkState();
    auto core = startCore("home-nopriv", false, true);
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
