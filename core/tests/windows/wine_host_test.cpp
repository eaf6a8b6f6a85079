// The Windows build of the core (libclash.dll, cross-built by the `windows` preset) run under
// Wine inside the test host, which loads it as the desktop client does: by absolute path,
// beside the program. Both the program's folder and the home folder hold Chinese characters and
// a blank, so the UTF-8 to wide path handling is on the path of every file the core opens. From
// Linux, on loopback only: the controller's listings, a profile loaded through PUT /configs,
// curl through the mixed port (DIRECT, then a Shadowsocks server from Debian) with the body's
// checksum, the traffic stream over WebSocket, the country database check, process rules and
// the listing's processPath for a Windows client of the mixed port, and a clean stop.
//
// Skipped (exit code 77) when Wine or MinGW-w64 is not installed.
#include "servers.h"

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace testpeers;

// Wine's default drive Z: is the Linux root.
std::string windowsPath(const fs::path& linuxPath) {
    std::string out = "Z:";
    for (char c : linuxPath.string())
        out += c == '/' ? '\\' : c;
    return out;
}

// A program under Wine, with a pipe on its stdin (closing it stops the test host) and its
// stdout read line by line. The first one in a prefix owns the prefix's server and ends it.
class WineHost {
public:
    WineHost(const fs::path& prefix, std::vector<std::string> args, bool ownsServer = true)
        : prefix_(prefix), ownsServer_(ownsServer) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return;
        args.insert(args.begin(), WINE_PATH);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::setenv("WINEPREFIX", prefix.c_str(), 1);
            ::setenv("WINEDEBUG", "-all", 1);
            // No Mono or Gecko set-up dialogs while the prefix is made.
            ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
            // Wine turns the arguments into wide text through the locale's character set.
            ::setenv("LC_ALL", "C.UTF-8", 1);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~WineHost() {
        closeStdin();
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (stdout_ >= 0)
            ::close(stdout_);
        if (!ownsServer_)
            return;
        // The prefix's server outlives its programs for a while; it goes with the prefix.
        const std::string kill =
            "WINEPREFIX='" + prefix_.string() + "' " + WINESERVER_PATH + " -k >/dev/null 2>&1";
        (void)run(kill);
    }

    // The values of the host's "name value" lines up to and including `last`; empty when the
    // host ended or `limit` passed first.
    std::map<std::string, std::string> readUntil(const std::string& last,
                                                 std::chrono::seconds limit) {
        std::map<std::string, std::string> values;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::string line;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{stdout_, POLLIN, 0};
            if (::poll(&p, 1, 500) != 1)
                continue;
            char c = 0;
            if (::read(stdout_, &c, 1) != 1)
                return {};
            if (c == '\r')
                continue;
            if (c != '\n') {
                line += c;
                continue;
            }
            const auto space = line.find(' ');
            const auto name = line.substr(0, space);
            values[name] = space == std::string::npos ? "" : line.substr(space + 1);
            std::cout << "host: " << line << "\n";
            line.clear();
            if (name == last)
                return values;
        }
        return {};
    }

    void closeStdin() {
        if (stdin_ >= 0)
            ::close(stdin_);
        stdin_ = -1;
    }

    // The exit code once the host ends within `limit`; -1 otherwise.
    int waitForExit(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(100ms);
        }
        return -1;
    }

private:
    fs::path prefix_;
    bool ownsServer_ = true;
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    bool exited_ = false;
};

struct Reply {
    int status = 0;
    std::string body;
};

tcp::endpoint endpointOf(const std::string& address) {
    const auto colon = address.rfind(':');
    return {asio::ip::make_address(address.substr(0, colon)),
            static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))};
}

// One request to the controller, as the client's Request sends it.
Reply request(const std::string& address, http::verb method, const std::string& target,
              const std::string& body = {}) {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(30s);
    beast::error_code ec;
    stream.connect(endpointOf(address), ec);
    if (ec)
        return {};
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, address);
    if (!body.empty()) {
        req.set(http::field::content_type, "application/json");
        req.body() = body;
    }
    req.prepare_payload();
    http::write(stream, req, ec);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    if (!ec)
        http::read(stream, buffer, res, ec);
    if (ec)
        return {};
    return {static_cast<int>(res.result_int()), res.body()};
}

// Everything the host's one process serves: the suite's tests share it, in order.
struct Session {
    TempDir base;
    fs::path programDir;
    fs::path home;
    fs::path database;
    std::unique_ptr<WineHost> host;
    std::map<std::string, std::string> started;
    std::uint16_t mixedPort = 0;
    std::unique_ptr<Origin> origin;
    Server ss;
};

Session* session = nullptr;

class WineHostTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        session = new Session;
        auto& s = *session;
        s.origin = std::make_unique<Origin>(1024 * 1024);
        s.ss = startSsServer("aes-256-gcm", "wine host secret");

        // The library beside the program in a folder of their own, away from the build output.
        s.programDir = s.base.path() / "程序 bin";
        s.home = s.base.path() / "订阅 home";
        fs::create_directories(s.programDir);
        fs::create_directories(s.home / "profiles");
        for (const char* file : {"orvane_dll_host.exe", "libclash.dll", "orvane_wine_client.exe"})
            fs::copy_file(fs::path(WINDOWS_BIN_DIR) / file, s.programDir / file);
        if (fs::exists(ORVANE_TEST_MMDB)) {
            s.database = s.home / "Country.mmdb";
            fs::copy_file(ORVANE_TEST_MMDB, s.database);
        }

        s.mixedPort = freePort();
        writeFile(s.home / "config.yaml",
                  "mixed-port: " + std::to_string(s.mixedPort) + "\nmode: Rule\nlog-level: info\n");
        writeFile(s.home / "profiles" / "订阅.yaml",
                  "proxies:\n"
                  "  - {name: ss, type: ss, server: 127.0.0.1, port: " +
                      std::to_string(s.ss.port) +
                      ", cipher: aes-256-gcm, password: \"wine host secret\"}\n"
                      "proxy-groups:\n"
                      "  - {name: Proxy, type: select, proxies: [DIRECT, ss]}\n"
                      "rules:\n"
                      "  - MATCH,Proxy\n");

        std::vector<std::string> args{(s.programDir / "orvane_dll_host.exe").string(),
                                      windowsPath(s.home),
                                      "127.0.0.1:" + std::to_string(freePort())};
        if (!s.database.empty())
            args.push_back(windowsPath(s.database));
        // Run from another folder: the library must come from the program's own.
        const auto cwd = fs::current_path();
        fs::current_path(s.base.path());
        s.host = std::make_unique<WineHost>(s.base.path() / "wineprefix", args);
        fs::current_path(cwd);
        // A new prefix takes Wine about ten seconds to make.
        s.started = s.host->readUntil("service", 180s);
    }
    static void TearDownTestSuite() {
        delete session;
        session = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(session->origin->ok());
        ASSERT_FALSE(session->started.empty()) << "the host did not start under Wine";
    }

    static const std::string& controller() { return session->started.at("controller"); }

    // curl through the mixed port ("-x http://" or "--socks5-hostname "); the body's SHA-256,
    // or what went wrong.
    static std::string fetchSha(const std::string& proxyFlag) {
        const auto out = session->base.path() / "body";
        std::error_code ec;
        fs::remove(out, ec);
        const int rc = run("curl -sS --max-time 30 " + proxyFlag + "127.0.0.1:" +
                           std::to_string(session->mixedPort) + " -o '" + out.string() +
                           "' http://127.0.0.1:" + std::to_string(session->origin->httpPort()) +
                           "/big.bin 2>/dev/null");
        if (rc != 0)
            return "curl exit " + std::to_string(rc);
        return sha256Hex(readFile(out));
    }

    static void select(const std::string& name) {
        const auto r =
            request(controller(), http::verb::put, "/proxies/Proxy", json{{"name", name}}.dump());
        ASSERT_EQ(r.status, 204) << r.body;
    }
};

TEST_F(WineHostTest, ExportsAnswerAsTheClientExpects) {
    const auto& v = session->started;
    EXPECT_NE(v.find("library"), v.end()) << "the library loaded from the program's folder";
    EXPECT_EQ(v.at("library"), windowsPath(session->programDir / "libclash.dll"));
    EXPECT_EQ(v.at("home"), "1") << "SetHomeDir with a Chinese home folder";
    EXPECT_EQ(v.at("service"), "1") << "StartService read config.yaml from that folder";
    EXPECT_EQ(controller().rfind("127.0.0.1:", 0), 0u) << controller();
    if (session->database.empty())
        GTEST_SKIP() << "no country database at " << ORVANE_TEST_MMDB << " (scripts/setup)";
    EXPECT_EQ(v.at("mmdb"), "1") << "VerifyMMDB on the country database";
}

TEST_F(WineHostTest, ControllerListsTheCore) {
    const auto hello = request(controller(), http::verb::get, "/");
    EXPECT_EQ(hello.status, 200) << hello.body;
    const auto proxies = request(controller(), http::verb::get, "/proxies");
    ASSERT_EQ(proxies.status, 200) << proxies.body;
    const auto listing = json::parse(proxies.body, nullptr, false);
    ASSERT_TRUE(listing.is_object() && listing.contains("proxies")) << proxies.body;
    EXPECT_TRUE(listing["proxies"].contains("DIRECT"));
    EXPECT_TRUE(listing["proxies"].contains("GLOBAL"));
}

TEST_F(WineHostTest, ProfileCarriesBytesDirectAndThroughShadowsocks) {
    ASSERT_TRUE(session->ss.ok) << session->ss.log();
    const auto profile = windowsPath(session->home / "profiles" / "订阅.yaml");
    const auto loaded = request(controller(), http::verb::put, "/configs?force=true",
                                json{{"path", profile}}.dump());
    ASSERT_EQ(loaded.status, 204) << loaded.body;
    const auto group =
        json::parse(request(controller(), http::verb::get, "/proxies/Proxy").body, nullptr, false);
    ASSERT_TRUE(group.is_object());
    EXPECT_EQ(group["type"], "Selector");

    const auto& expected = session->origin->bigSha();
    select("DIRECT");
    EXPECT_EQ(fetchSha("-x http://"), expected) << "HTTP proxy, DIRECT";
    EXPECT_EQ(fetchSha("--socks5-hostname "), expected) << "SOCKS5, DIRECT";

    select("ss");
    EXPECT_EQ(fetchSha("-x http://"), expected) << "HTTP proxy through ss-server";
    EXPECT_EQ(fetchSha("--socks5-hostname "), expected) << "SOCKS5 through ss-server";

    // The bytes really went through ss-server: without it the same fetch fails.
    session->ss = Server{};
    EXPECT_NE(fetchSha("-x http://"), expected);
    select("DIRECT");
}

TEST_F(WineHostTest, TrafficStreamSeesADownload) {
    asio::io_context ioc;
    websocket::stream<tcp::socket> ws(ioc);
    ws.next_layer().connect(endpointOf(controller()));
    ws.handshake(controller(), "/traffic");
    auto download = std::async(std::launch::async, [] {
        for (int i = 0; i < 3; ++i)
            (void)fetchSha("-x http://");
    });
    bool sawDownload = false;
    for (int i = 0; i < 20 && !sawDownload; ++i) {
        beast::flat_buffer b;
        ws.read(b);
        const auto sample = json::parse(beast::buffers_to_string(b.data()), nullptr, false);
        ASSERT_TRUE(sample.is_object() && sample.contains("up") && sample.contains("down"));
        sawDownload = sample["down"].get<long long>() > 0;
    }
    download.wait();
    EXPECT_TRUE(sawDownload);
    ws.close(websocket::close_code::normal);
}

TEST_F(WineHostTest, ProcessRulesAndTheListingNameAWindowsProgram) {
    const auto& s = *session;
    const fs::path client = s.programDir / "orvane_wine_client.exe";
    const std::string tcpTarget = "127.0.0.1:" + std::to_string(s.origin->httpPort());
    const std::string udpTarget = "127.0.0.1:" + std::to_string(s.origin->udpPort());
    auto start = [&](const std::string& target, bool udp) {
        std::vector<std::string> args{client.string(), std::to_string(s.mixedPort), target};
        if (udp)
            args.push_back("udp");
        return std::make_unique<WineHost>(s.base.path() / "wineprefix", args, false);
    };
    // What the client says of its connection: "200" or "502" for TCP, "echo" or "none" for UDP.
    auto outcome = [&](const std::string& target, bool udp) {
        auto said = start(target, udp)->readUntil("status", 60s);
        return said.count("status") ? said["status"] : std::string("no answer");
    };
    auto load = [&](const std::string& name, const std::string& rule) {
        writeFile(s.home / "profiles" / name, "proxies: []\nrules:\n  - " + rule + "\n");
        const auto r = request(controller(), http::verb::put, "/configs?force=true",
                               json{{"path", windowsPath(s.home / "profiles" / name)}}.dump());
        ASSERT_EQ(r.status, 204) << r.body;
    };
    // The processPath listed for the connection to `port` over `network`, once listed.
    auto listedPath = [&](const std::string& network, std::uint16_t port) {
        for (int i = 0; i < 50; ++i) {
            const auto listing = json::parse(
                request(controller(), http::verb::get, "/connections").body, nullptr, false);
            if (listing.is_object() && listing.contains("connections"))
                for (const auto& c : listing["connections"])
                    if (c["metadata"]["network"] == network &&
                        c["metadata"]["destinationPort"] == std::to_string(port))
                        return c["metadata"]["processPath"].get<std::string>();
            std::this_thread::sleep_for(100ms);
        }
        return std::string("not listed");
    };

    // Named as Windows users write it: any case, ".exe" left out.
    load("进程.yaml", "PROCESS-NAME,ORVANE_WINE_CLIENT,REJECT\n  - MATCH,DIRECT");
    EXPECT_EQ(outcome(tcpTarget, false), "502") << "the Windows program is refused";
    EXPECT_EQ(outcome(udpTarget, true), "none") << "its datagrams too";
    EXPECT_EQ(fetchSha("-x http://"), s.origin->bigSha()) << "a Linux curl is not that program";
    load("进程路径.yaml", "PROCESS-PATH," + windowsPath(client) + ",REJECT\n  - MATCH,DIRECT");
    EXPECT_EQ(outcome(tcpTarget, false), "502") << "refused by its full path";

    load("直连.yaml", "MATCH,DIRECT");
    auto tcp = start(tcpTarget, false);
    ASSERT_EQ(tcp->readUntil("status", 60s)["status"], "200");
    const auto tcpPath = listedPath("tcp", s.origin->httpPort());
    std::cout << "processPath under Wine: " << tcpPath << "\n";
    EXPECT_EQ(tcpPath, windowsPath(client));
    auto udp = start(udpTarget, true);
    ASSERT_EQ(udp->readUntil("status", 60s)["status"], "echo");
    EXPECT_EQ(listedPath("udp", s.origin->udpPort()), windowsPath(client));
}

// Last in the suite: the host stops, and its ports with it.
TEST_F(WineHostTest, ClosingStdinStopsCleanly) {
    session->host->closeStdin();
    EXPECT_EQ(session->host->readUntil("stopping", 30s).count("stopping"), 1u);
    EXPECT_EQ(session->host->waitForExit(30s), 0);
    asio::io_context ioc;
    tcp::socket probe(ioc);
    beast::error_code ec;
    probe.connect({asio::ip::address_v4::loopback(), session->mixedPort}, ec);
    EXPECT_TRUE(ec) << "the mixed port closed with the process";
}

}  // namespace

int main(int argc, char** argv) {
    if (::access(WINE_PATH, X_OK) != 0) {
        std::cout << "skipped: Wine is not installed (" << WINE_PATH
                  << "; scripts/packages.txt lists wine64)\n";
        return 77;
    }
    if (!fs::exists(fs::path(WINDOWS_BIN_DIR) / "libclash.dll") ||
        !fs::exists(fs::path(WINDOWS_BIN_DIR) / "orvane_dll_host.exe")) {
        if (!haveProgram("x86_64-w64-mingw32-g++-posix")) {
            std::cout << "skipped: MinGW-w64 is not installed, so there is no Windows build\n";
            return 77;
        }
        std::cout << "no Windows build in " << WINDOWS_BIN_DIR
                  << ": scripts/build windows makes it\n";
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
