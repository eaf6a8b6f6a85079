// The built core library, loaded with dlopen and driven only through its four C exports and
// its controller, the way the desktop client and ordinary tools (curl) use it. The library
// keeps one engine per process, so one home directory and one controller serve every test
// here; each test sets up the state it needs (profile, mode, selection) itself.
#include "free_port.h"

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace {

using testsupport::freePort;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

using SetHomeDirFn = unsigned char (*)(char*);
using VerifyMmdbFn = unsigned char (*)(char*);
using StartRustFn = char* (*)(char*);
using StartServiceFn = unsigned char (*)();

// A loopback web server standing in for the sites users visit: "/" answers "origin ok",
// "/big" sends 8 MiB, "/hold" answers only after 3 seconds.
class OriginServer {
public:
    // Port 0 lets the system pick a free port, which port() reads back. The thread starts in the
    // body, when the members it uses are already constructed.
    OriginServer() : acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this] { acceptLoop(); });
    }
    ~OriginServer() {
        // The accept loop blocks inside accept(), so the flag alone would not end it. The flag is
        // set first and a throwaway connection then wakes the loop; in the other order the loop
        // could serve that connection and block again.
        stopping_ = true;
        boost::system::error_code ec;
        tcp::socket poke(ioc_);
        poke.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }

private:
    void acceptLoop() {
        while (!stopping_) {
            boost::system::error_code ec;
            tcp::socket socket(ioc_);
            acceptor_.accept(socket, ec);
            if (ec || stopping_)
                continue;
            // A thread for each connection lets a request that is held for 3 seconds run beside
            // others.
            std::thread([s = std::move(socket)]() mutable { serve(std::move(s)); }).detach();
        }
    }
    static void serve(tcp::socket socket) {
        // Lives outside the loop because a read may take in bytes of the next request on the same
        // connection, which the next pass needs.
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> request;
            boost::system::error_code ec;
            http::read(socket, buffer, request, ec);
            if (ec)
                return;
            http::response<http::string_body> response{http::status::ok, request.version()};
            const auto target = std::string(request.target());
            // Targets are matched by substring, so a query string does no harm. Anything else,
            // such as "/delay-probe", gets "origin ok".
            if (target.find("/big") != std::string::npos) {
                response.body() = std::string(8 * 1024 * 1024, 'x');
            } else if (target.find("/hold") != std::string::npos) {
                std::this_thread::sleep_for(3s);
                response.body() = "held";
            } else {
                response.body() = "origin ok";
            }
            response.keep_alive(request.keep_alive());
            // Sets the Content-Length from the body, so it has to come after the body is filled
            // in.
            response.prepare_payload();
            http::write(socket, response, ec);
            if (ec || !request.keep_alive())
                return;
        }
    }

    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// exitCode is the command's own exit status when it comes from run(), but the HTTP status when it
// comes from api(). In run() it is -1 if the command could not be started or was ended by a
// signal.
struct CommandResult {
    int exitCode = -1;
    std::string output;
};

// Runs a shell command (curl) with proxies from the environment switched off.
CommandResult run(const std::string& command) {
    CommandResult result;
    // curl obeys these variables, so one set on the test machine would send controller calls and
    // fetches through the wrong proxy. Its error text is dropped, which leaves only what the
    // server sent in the output.
    const std::string full =
        "env -u http_proxy -u https_proxy -u all_proxy -u no_proxy -u HTTP_PROXY "
        "-u HTTPS_PROXY -u ALL_PROXY -u NO_PROXY " +
        command + " 2>/dev/null";
    FILE* pipe = popen(full.c_str(), "r");
    if (!pipe)
        return result;
    std::array<char, 4096> chunk{};
    std::size_t n;
    while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
        result.output.append(chunk.data(), n);
    const int status = pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Makes one shell word out of any text, which JSON bodies and URLs containing & need. A single
// quote closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

struct Library {
    void* handle = nullptr;
    SetHomeDirFn setHomeDir = nullptr;
    VerifyMmdbFn verifyMmdb = nullptr;
    StartRustFn startRust = nullptr;
    StartServiceFn startService = nullptr;
};

// What the one start-up of this process produced; the tests check it.
struct Startup {
    Library lib;
    fs::path home;
    // The results start at 2, so a call that was not made matches neither 0 nor 1.
    unsigned char missingHomeResult = 2;
    unsigned char homeResult = 2;
    unsigned short takenPort = 0;
    std::string address;  // returned by StartRust
    std::string secondAddress;
    unsigned char serviceResult = 2;
    unsigned short mixedPort = 0;
    std::chrono::milliseconds startRustTook{0};
};

Startup* startup = nullptr;

// The exports take a char* that is not const. The string must be a named variable that lives
// through the call, since only its buffer is passed.
char* text(std::string& s) {
    return s.data();
}

class LibraryTest : public ::testing::Test {
protected:
    // Starts the library in the order the client uses and keeps each result for the tests.
    // GoogleTest calls this again for LogLevelTest, which inherits it; the check of startup then
    // returns at once, so the process keeps its one engine.
    static void SetUpTestSuite() {
        if (startup)
            return;
        startup = new Startup;  // lives for the process, like the library's own state
        auto& st = *startup;
        // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a test, and
        // RTLD_LOCAL keeps the library's symbols out of the lookup for libraries loaded later.
        st.lib.handle = dlopen(CLASH_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(st.lib.handle, nullptr) << dlerror();
        st.lib.setHomeDir = reinterpret_cast<SetHomeDirFn>(dlsym(st.lib.handle, "SetHomeDir"));
        st.lib.verifyMmdb = reinterpret_cast<VerifyMmdbFn>(dlsym(st.lib.handle, "VerifyMMDB"));
        st.lib.startRust = reinterpret_cast<StartRustFn>(dlsym(st.lib.handle, "StartRust"));
        st.lib.startService =
            reinterpret_cast<StartServiceFn>(dlsym(st.lib.handle, "StartService"));
        ASSERT_TRUE(st.lib.setHomeDir && st.lib.verifyMmdb && st.lib.startRust &&
                    st.lib.startService);

        // The process id keeps runs at the same time apart. A directory left by an earlier process
        // with the same id is removed first, because copy_file fails when its target exists.
        st.home = fs::temp_directory_path() / ("orvane-library-test-" + std::to_string(getpid()));
        fs::remove_all(st.home);
        fs::create_directories(st.home / "profiles");
        fs::copy_file(fs::path(ORVANE_TEST_DATA) / "rules.yaml",
                      st.home / "profiles" / "rules.yaml");
        fs::copy_file(fs::path(ORVANE_TEST_DATA) / "broken.yaml",
                      st.home / "profiles" / "broken.yaml");
        st.mixedPort = freePort();
        // The file carries a comment, CRLF line ends and a quoted value, so the parser has to cope
        // with all three before ConfigsReportTheSettingsFile can read the port back.
        std::ofstream(st.home / "config.yaml")
            << "# settings\r\nmixed-port: " << st.mixedPort << "\r\nlog-level: \"debug\"\r\n";

        // The client's order: SetHomeDir, StartRust, StartService.
        std::string missing = (st.home / "does-not-exist").string();
        // The refused directory comes first, so the next call also shows that a failure does not
        // spoil a later success.
        st.missingHomeResult = st.lib.setHomeDir(text(missing));
        std::string home = st.home.string();
        st.homeResult = st.lib.setHomeDir(text(home));

        asio::io_context ioc;
        // This listener stays open while StartRust runs, so the requested port cannot be bound and
        // the library has to choose another.
        tcp::acceptor taken(ioc, {asio::ip::make_address("127.0.0.1"), 0});
        st.takenPort = taken.local_endpoint().port();
        std::string requested = "127.0.0.1:" + std::to_string(st.takenPort);
        const auto before = std::chrono::steady_clock::now();
        const char* served = st.lib.startRust(text(requested));
        st.startRustTook = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - before);
        ASSERT_NE(served, nullptr);
        st.address = served;
        std::string again = "127.0.0.1:1";
        // Asks for port 1 while the controller is already running; the answer should be the
        // address already in use.
        st.secondAddress = st.lib.startRust(text(again));
        st.serviceResult = st.lib.startService();
    }

    static std::string base() { return "http://" + startup->address; }

    static CommandResult api(const std::string& method, const std::string& path,
                             const std::string& body = {}, const std::string& extra = {}) {
        // curl prints the body, then a newline and the status. For a body of {} the output is
        // "{}\n200", which is split at the last newline, so line breaks in the body do no harm.
        // When no connection is made curl prints 000, which becomes 0. extra goes into the command
        // unquoted, so callers quote it for the shell themselves.
        std::string cmd =
            "curl -s --max-time 15 -o - -w '\\n%{http_code}' -X " + method + " " + extra + " ";
        if (!body.empty())
            cmd += "-H 'Content-Type: application/json' --data-binary " + quote(body) + " ";
        cmd += quote(base() + path);
        auto r = run(cmd);
        // The last line is the status.
        const auto cut = r.output.rfind('\n');
        CommandResult out;
        out.exitCode = cut == std::string::npos ? 0 : std::stoi(r.output.substr(cut + 1));
        out.output = cut == std::string::npos ? r.output : r.output.substr(0, cut);
        return out;  // exitCode holds the HTTP status
    }

    // Puts the shared engine into a known state whatever the previous test left: the rules
    // profile, Rule mode, and Proxy on DIRECT. The selection comes last because the group belongs
    // to the profile loaded first. A failed ASSERT here ends only this helper; the calling test
    // goes on.
    static void loadRules() {
        const auto r =
            api("PUT", "/configs?force=false",
                json{{"path", (startup->home / "profiles" / "rules.yaml").string()}}.dump());
        ASSERT_EQ(r.exitCode, 204) << r.output;
        ASSERT_EQ(api("PATCH", "/configs", R"({"mode":"Rule"})").exitCode, 204);
        ASSERT_EQ(api("PUT", "/proxies/Proxy", R"({"name":"DIRECT"})").exitCode, 204);
    }

    // A fetch through the mixed port: "http" (forward), "connect" (tunnel) or "socks"; by curl
    // or by another program that takes curl's options.
    static CommandResult fetch(const std::string& how, const std::string& url,
                               const std::string& program = "curl") {
        const auto proxy = "127.0.0.1:" + std::to_string(startup->mixedPort);
        // -p makes curl open a CONNECT tunnel even for a plain http URL. --socks5-hostname hands
        // the name to the proxy unresolved, which domain rules need: blocked.test would otherwise
        // fail in curl before any rule saw it.
        std::string flags;
        if (how == "http")
            flags = "-x http://" + proxy;
        else if (how == "connect")
            flags = "-p -x http://" + proxy;
        else
            flags = "--socks5-hostname " + proxy;
        return run(quote(program) + " -s --max-time 15 -o - " + flags + " " + quote(url));
    }

    // The listed connection to the origin, once GET /connections shows one; null if none does.
    json connectionToOrigin() const {
        // Waits 50 times 50 ms, so about 2.5 seconds plus the time of the requests. The origin's
        // port, which the controller reports as text, picks this test's connection out of the
        // list.
        for (int i = 0; i < 50; ++i) {
            const auto snapshot = json::parse(api("GET", "/connections").output);
            for (const auto& c : snapshot["connections"])
                if (c["metadata"]["destinationPort"] == std::to_string(origin_.port()))
                    return c;
            std::this_thread::sleep_for(50ms);
        }
        return nullptr;
    }

    std::string originUrl(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(origin_.port()) + path;
    }

    // GoogleTest builds a new fixture object for each test, so every test has an origin, and
    // usually a port, of its own, while the engine behind startup is shared.
    OriginServer origin_;
};

TEST_F(LibraryTest, ExportsReturnWhatTheClientReliesOn) {
    EXPECT_EQ(startup->missingHomeResult, 0);
    EXPECT_EQ(startup->homeResult, 1);
    EXPECT_EQ(startup->serviceResult, 1);
    // The requested port was taken: another one on the same address.
    ASSERT_EQ(startup->address.rfind("127.0.0.1:", 0), 0u) << startup->address;
    const auto port = std::stoi(startup->address.substr(10));
    EXPECT_NE(port, startup->takenPort);
    EXPECT_GT(port, 0);
    EXPECT_EQ(startup->secondAddress, startup->address)
        << "a second StartRust keeps the running controller";
    std::cout << "StartRust took " << startup->startRustTook.count() << " ms\n";

    const auto hello = api("GET", "/");
    EXPECT_EQ(hello.exitCode, 200);
    const auto version = api("GET", "/version");
    EXPECT_EQ(version.exitCode, 200);
    EXPECT_TRUE(json::parse(version.output)["version"].is_string());
}

TEST_F(LibraryTest, VerifyMmdb) {
    // A text file, a missing file and a directory must each give 0. They are tried before the real
    // database, so they still count on machines where the rest is skipped.
    std::string garbage = (startup->home / "garbage.mmdb").string();
    std::ofstream(garbage) << "not a database";
    EXPECT_EQ(startup->lib.verifyMmdb(text(garbage)), 0);
    std::string missing = (startup->home / "missing.mmdb").string();
    EXPECT_EQ(startup->lib.verifyMmdb(text(missing)), 0);
    std::string directory = startup->home.string();
    EXPECT_EQ(startup->lib.verifyMmdb(text(directory)), 0);
    std::string real = ORVANE_TEST_MMDB;
    if (!fs::exists(real))
        GTEST_SKIP() << "no country database at " << real;
    EXPECT_EQ(startup->lib.verifyMmdb(text(real)), 1);
}

TEST_F(LibraryTest, ConfigsReportTheSettingsFile) {
    const auto r = api("GET", "/configs");
    ASSERT_EQ(r.exitCode, 200);
    const auto c = json::parse(r.output);
    EXPECT_EQ(c["mixed-port"], startup->mixedPort);
    EXPECT_TRUE(c["tun"].is_object());
    // These keys only have to be present; contains() also accepts a null value.
    for (const char* key : {"port", "socks-port", "redir-port", "tproxy-port", "allow-lan", "mode",
                            "log-level", "ipv6"})
        EXPECT_TRUE(c.contains(key)) << key;
}

TEST_F(LibraryTest, ProxiesThroughEveryInboundKindWithRules) {
    loadRules();
    for (const char* how : {"http", "connect", "socks"}) {
        const auto ok = fetch(how, originUrl());
        EXPECT_EQ(ok.exitCode, 0) << how;
        EXPECT_EQ(ok.output, "origin ok") << how;
        // REJECT by domain: the name never resolves, the proxy refuses it first.
        const auto refused =
            fetch(how, "http://blocked.test:" + std::to_string(origin_.port()) + "/");
        // Each inbound kind may report a refusal in its own way, so the test asks only that the
        // origin's answer did not get through.
        EXPECT_NE(refused.output, "origin ok") << how;
    }
    // The selector decides for loopback: REJECT now refuses what DIRECT carried.
    ASSERT_EQ(api("PUT", "/proxies/Proxy", R"({"name":"REJECT"})").exitCode, 204);
    EXPECT_EQ(json::parse(api("GET", "/proxies/Proxy").output)["now"], "REJECT");
    EXPECT_NE(fetch("http", originUrl()).output, "origin ok");
    ASSERT_EQ(api("PUT", "/proxies/Proxy", R"({"name":"DIRECT"})").exitCode, 204);
    EXPECT_EQ(fetch("http", originUrl()).output, "origin ok");
}

TEST_F(LibraryTest, ModeSwitchesTakeEffect) {
    loadRules();
    // Proxy still selects DIRECT at this point, so a refusal in global mode can only come from
    // GLOBAL. The test does not put GLOBAL back, and loadRules sets only the mode and Proxy, so a
    // test that depends on GLOBAL should choose its member itself.
    ASSERT_EQ(api("PUT", "/proxies/GLOBAL", R"({"name":"REJECT"})").exitCode, 204);
    // The null members must be accepted and change nothing: the fetches further down still go
    // through the same mixed port.
    ASSERT_EQ(
        api("PATCH", "/configs",
            R"({"mixed-port":null,"redir-port":null,"tproxy-port":null,"allow-lan":null,"mode":"Global",)"
            R"("log-level":null,"ipv6":null,"tun":null})")
            .exitCode,
        204);
    EXPECT_EQ(json::parse(api("GET", "/configs").output)["mode"], "Global");
    EXPECT_NE(fetch("http", originUrl()).output, "origin ok")
        << "global mode follows GLOBAL (REJECT)";

    // Direct mode ignores both the rules and the selections.
    ASSERT_EQ(api("PUT", "/proxies/Proxy", R"({"name":"REJECT"})").exitCode, 204);
    ASSERT_EQ(api("PATCH", "/configs", R"({"mode":"direct"})").exitCode, 204);
    // Modes are accepted in lower case but reported with a capital letter.
    EXPECT_EQ(json::parse(api("GET", "/configs").output)["mode"], "Direct");
    EXPECT_EQ(fetch("http", originUrl()).output, "origin ok");

    ASSERT_EQ(api("PATCH", "/configs", R"({"mode":"rule"})").exitCode, 204);
    EXPECT_NE(fetch("http", originUrl()).output, "origin ok") << "rule mode: Proxy selects REJECT";
    ASSERT_EQ(api("PUT", "/proxies/Proxy", R"({"name":"DIRECT"})").exitCode, 204);
    EXPECT_EQ(fetch("http", originUrl()).output, "origin ok");

    const auto bad = api("PATCH", "/configs", R"({"mode":"sideways"})");
    EXPECT_EQ(bad.exitCode, 400);
    EXPECT_TRUE(json::parse(bad.output).contains("message"));
    // 70000 is above 65535, the highest port number. The check after it shows that neither refused
    // request changed the mode.
    EXPECT_EQ(api("PATCH", "/configs", R"({"mixed-port":70000})").exitCode, 400);
    EXPECT_EQ(json::parse(api("GET", "/configs").output)["mode"], "Rule");
}

TEST_F(LibraryTest, ProxiesListingHasTheClientsShape) {
    loadRules();
    const auto r = api("GET", "/proxies");
    ASSERT_EQ(r.exitCode, 200);
    // ordered_json keeps the keys in the order the controller sent them. The plain json type sorts
    // them, which would put DIRECT before GLOBAL, Proxy and REJECT in any case and make the check
    // of the first key worthless.
    const auto all = nlohmann::ordered_json::parse(r.output)["proxies"];
    ASSERT_TRUE(all.contains("DIRECT"));
    ASSERT_TRUE(all.contains("REJECT"));
    ASSERT_TRUE(all.contains("GLOBAL"));
    EXPECT_EQ(all["Proxy"]["type"], "Selector");
    EXPECT_EQ(all["Proxy"]["all"], json::array({"DIRECT", "REJECT"}));
    EXPECT_TRUE(all["Proxy"]["now"].is_string());
    EXPECT_TRUE(all["GLOBAL"]["all"].is_array());
    EXPECT_EQ(all.items().begin().key(), "DIRECT");
    EXPECT_EQ(api("GET", "/proxies/Nobody").exitCode, 404);
    EXPECT_EQ(api("PUT", "/proxies/Nobody", R"({"name":"DIRECT"})").exitCode, 404);
    // An unknown group is a 404, but an unknown member of a known group is a 400.
    EXPECT_EQ(api("PUT", "/proxies/Proxy", R"({"name":"Nobody"})").exitCode, 400);
}

TEST_F(LibraryTest, DelayTestRecordsHistory) {
    loadRules();
    const auto r =
        api("GET", "/proxies/DIRECT/delay?timeout=2900&url=" + originUrl("/delay-probe"));
    ASSERT_EQ(r.exitCode, 200) << r.output;
    // A loopback fetch can take less than a millisecond, yet the reported delay must still be
    // above 0.
    EXPECT_GT(json::parse(r.output)["delay"].get<int>(), 0);
    const auto direct = json::parse(api("GET", "/proxies/DIRECT").output);
    ASSERT_FALSE(direct["history"].empty());
    EXPECT_TRUE(direct["history"].back()["time"].is_string());
    const auto failed = api("GET", "/proxies/REJECT/delay?timeout=500&url=" + originUrl());
    // Either status is accepted, since the test only needs the probe through REJECT to fail.
    EXPECT_TRUE(failed.exitCode == 503 || failed.exitCode == 504) << failed.exitCode;
    EXPECT_EQ(api("GET", "/proxies/Nobody/delay?timeout=500&url=" + originUrl()).exitCode, 404);
}

TEST_F(LibraryTest, ConnectionsReportAndCloseWhatHappened) {
    loadRules();
    // A tunnel held open by hand.
    asio::io_context ioc;
    tcp::socket tunnel(ioc);
    tunnel.connect({asio::ip::make_address("127.0.0.1"), startup->mixedPort});
    const auto dest = "127.0.0.1:" + std::to_string(origin_.port());
    asio::write(tunnel,
                asio::buffer("CONNECT " + dest + " HTTP/1.1\r\nHost: " + dest + "\r\n\r\n"));
    asio::streambuf reply;
    asio::read_until(tunnel, reply, "\r\n\r\n");
    // Twelve characters are exactly "HTTP/1.1 200"; the reason phrase after them is left open.
    std::string status(asio::buffers_begin(reply.data()), asio::buffers_begin(reply.data()) + 12);
    ASSERT_EQ(status, "HTTP/1.1 200");

    json found = connectionToOrigin();  // not const: a missing key reads as null
    ASSERT_FALSE(found.is_null());
    // The count is exact, so adding or dropping a metadata field means changing this number too.
    EXPECT_EQ(found["metadata"].size(), 10u);
    EXPECT_EQ(found["metadata"]["destinationIP"], "127.0.0.1");
    EXPECT_EQ(found["metadata"]["network"], "tcp");
    // The chain runs from the outbound that carried the connection back to the group that chose
    // it.
    EXPECT_EQ(found["chains"], json::array({"DIRECT", "Proxy"}));
    EXPECT_TRUE(found["start"].is_string());
    EXPECT_TRUE(found["sourcePort"].is_null());  // ports live in the metadata, as text
    EXPECT_TRUE(found["metadata"]["sourcePort"].is_string());

    EXPECT_EQ(api("DELETE", "/connections/" + found["id"].get<std::string>()).exitCode, 204);
    boost::system::error_code ec;
    char byte;
    // The origin sends nothing unless asked, so this read can end only when the tunnel is closed,
    // and it must end with an error instead of a byte.
    asio::read(tunnel, asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec) << "the closed connection ends the tunnel";
    EXPECT_EQ(api("DELETE", "/connections").exitCode, 204);
}

TEST_F(LibraryTest, BrokenProfileIsRefusedAndTheOldOneKeepsServing) {
    loadRules();
    const auto r =
        api("PUT", "/configs?force=false",
            json{{"path", (startup->home / "profiles" / "broken.yaml").string()}}.dump());
    EXPECT_EQ(r.exitCode, 400);
    ASSERT_TRUE(json::parse(r.output).contains("message"));
    EXPECT_FALSE(json::parse(r.output)["message"].get<std::string>().empty());
    // The group list, a fetch that passes and a fetch that is refused together show that proxies
    // and rules both still come from rules.yaml.
    EXPECT_EQ(json::parse(api("GET", "/proxies/Proxy").output)["all"],
              json::array({"DIRECT", "REJECT"}));
    EXPECT_EQ(fetch("socks", originUrl()).output, "origin ok");
    EXPECT_NE(fetch("socks", "http://blocked.test:" + std::to_string(origin_.port()) + "/").output,
              "origin ok");
}

TEST_F(LibraryTest, ProfilesOutsideHomeAreRefused) {
    const auto outside =
        fs::temp_directory_path() / ("orvane-outside-" + std::to_string(getpid()) + ".yaml");
    // A copy of the valid profile, so a refusal can only be due to where the file lies and not to
    // what it says.
    fs::copy_file(fs::path(ORVANE_TEST_DATA) / "rules.yaml", outside,
                  fs::copy_options::overwrite_existing);
    const auto link = startup->home / "profiles" / "escape.yaml";
    fs::remove(link);
    fs::create_symlink(outside, link);
    // Three ways out of the home directory: the plain path, a symbolic link inside profiles, and
    // "..". The last names the same file because home sits directly in the temporary directory.
    for (const auto& path :
         {outside.string(), link.string(), (startup->home / ".." / outside.filename()).string()}) {
        const auto r = api("PUT", "/configs?force=false", json{{"path", path}}.dump());
        EXPECT_EQ(r.exitCode, 400) << path;
    }
    fs::remove(link);
    fs::remove(outside);
}

TEST_F(LibraryTest, WebPagesAreRefused) {
    EXPECT_EQ(api("GET", "/", {}, "-H 'Origin: http://evil.example'").exitCode, 403);
    EXPECT_EQ(api("GET", "/configs", {}, "-H 'Host: evil.example'").exitCode, 403);
    // Browsers send "Origin: null" for pages without an origin of their own, such as sandboxed
    // frames, so it has to be refused like a named site.
    EXPECT_EQ(api("PATCH", "/configs", R"({"mode":"Global"})", "-H 'Origin: null'").exitCode, 403);
    // -i puts the response headers into the output. Without an Access-Control header a browser
    // does not let a page from another origin read the reply.
    const auto r =
        run("curl -s -i --max-time 10 -H 'Origin: http://evil.example' " + quote(base() + "/"));
    EXPECT_EQ(r.output.find("Access-Control"), std::string::npos);
    // The refused PATCH asked for Global, so Rule shows that it was turned away before taking
    // effect.
    EXPECT_EQ(json::parse(api("GET", "/configs").output)["mode"], "Rule");
}

TEST_F(LibraryTest, OversizedRequestsAreRefused) {
    EXPECT_EQ(api("GET", "/", {}, "-H 'X-Filler: " + std::string(20000, 'a') + "'").exitCode, 431);
    const auto bigBody =
        fs::temp_directory_path() / ("orvane-big-" + std::to_string(getpid()) + ".json");
    // The body is well-formed JSON of a little over 2 MiB, which leaves its size as the reason for
    // a 413. It goes through a file because it is too long for a command-line argument.
    std::ofstream(bigBody) << R"({"mode":")" << std::string(2 * 1024 * 1024, 'x') << R"("})";
    const auto r =
        run("curl -s --max-time 15 -o /dev/null -w '%{http_code}' -X PATCH -H 'Content-Type: "
            "application/json' "
            "--data-binary @" +
            bigBody.string() + " " + quote(base() + "/configs"));
    EXPECT_EQ(r.output, "413");
    fs::remove(bigBody);
}

// A WebSocket as the client opens it: no Origin, Host "127.0.0.1:port".
class StreamClient {
public:
    // Connecting and shaking hands use the overloads that throw, so a refused upgrade fails the
    // test with an exception. The whole address, port included, is sent as the Host header.
    explicit StreamClient(const std::string& target) : ws_(ioc_) {
        const auto colon = startup->address.rfind(':');
        tcp::endpoint ep(
            asio::ip::make_address(startup->address.substr(0, colon)),
            static_cast<unsigned short>(std::stoi(startup->address.substr(colon + 1))));
        ws_.next_layer().connect(ep);
        ws_.handshake(startup->address, target);
    }
    // Blocks until a whole message has arrived, with no time limit, so callers must know that one
    // is coming.
    json next() {
        beast::flat_buffer b;
        ws_.read(b);
        return json::parse(beast::buffers_to_string(b.data()));
    }
    void close() { ws_.close(websocket::close_code::normal); }
    // Bytes have arrived (the next message, at least in part).
    bool pending() { return ws_.next_layer().available() > 0; }

private:
    asio::io_context ioc_;
    websocket::stream<tcp::socket> ws_;
};

// A refused profile logs an error naming its unknown member: a line the test can cause at will.
void refuseProfile(const std::string& member) {
    // Only writes the file; LogLevelTest::refuse() loads it and so causes the log line. The list
    // of proxies is empty, so the group's single member refers to nothing unless it is a built-in
    // name.
    const auto file = startup->home / "profiles" / ("refused-" + member + ".yaml");
    std::ofstream(file) << "proxies: []\nproxy-groups:\n  - name: G\n    type: select\n"
                           "    proxies: ["
                        << member << "]\nrules:\n  - MATCH,G\n";
}

TEST_F(LibraryTest, TrafficStreamSeesADownload) {
    loadRules();
    StreamClient traffic("/traffic");
    // The stream is open before the first byte moves, so the traffic cannot be missed. If an
    // ASSERT below ends the test early, the future's destructor waits for the downloads, and
    // origin_ is still there while they run.
    auto download = std::async(std::launch::async, [&] {
        for (int i = 0; i < 3; ++i)
            (void)fetch("http", originUrl("/big"));
    });
    bool sawDownload = false;
    for (int i = 0; i < 15 && !sawDownload; ++i) {
        const auto sample = traffic.next();
        ASSERT_TRUE(sample.contains("up") && sample.contains("down"));
        sawDownload = sample["down"].get<long long>() > 0;
    }
    download.wait();
    EXPECT_TRUE(sawDownload);
    traffic.close();
}

// A program as the system names its executable: found on PATH, links resolved.
fs::path programPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    // Walks PATH from the left as the shell does, so it finds the same curl that run() starts. For
    // "/a:/b" it tries /a, cuts the text to "/b", tries that and stops.
    std::string_view dirs = path ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
        const auto colon = dirs.find(':');
        // An empty PATH entry leaves just the name, which means the current directory, as it does
        // for the shell.
        const fs::path candidate = fs::path(std::string(dirs.substr(0, colon))) / name;
        std::error_code ec;
        if (::access(candidate.c_str(), X_OK) == 0)
            if (auto real = fs::canonical(candidate, ec); !ec)
                return real;
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    }
    return {};
}

TEST_F(LibraryTest, ConnectionsShowTheProgramBehindThem) {
    loadRules();
    const auto curl = programPath("curl");
    ASSERT_FALSE(curl.empty());
    // The origin holds its answer for 3 seconds, which keeps the connection listed long enough to
    // be looked up and then seen on the stream.
    auto held = std::async(std::launch::async, [&] { return fetch("http", originUrl("/hold")); });
    json found = connectionToOrigin();  // not const: a missing key reads as null
    ASSERT_FALSE(found.is_null());
    // The path must be curl's own, although a shell and env ran before it.
    EXPECT_EQ(found["metadata"]["processPath"], curl.string());

    // The stream reports it too.
    StreamClient stream("/connections");
    bool seen = false;
    // The id ties the entry on the stream to the one found through GET /connections.
    for (int i = 0; i < 3 && !seen; ++i) {
        const auto snapshot = stream.next();
        for (const auto& c : snapshot["connections"])
            seen =
                seen || (c["id"] == found["id"] && c["metadata"]["processPath"] == curl.string());
    }
    EXPECT_TRUE(seen);
    stream.close();
    EXPECT_EQ(held.get().output, "held");
}

TEST_F(LibraryTest, ProcessRulesTellProgramsApart) {
    // curl copied under another name, in a folder of its own: another program to the rules.
    const auto curl = programPath("curl");
    ASSERT_FALSE(curl.empty());
    // The copy differs from curl in both name and path, so a rule on either one can tell the two
    // programs apart.
    const auto other = startup->home / "bin" / "fetcher";
    fs::create_directories(other.parent_path());
    fs::copy_file(curl, other, fs::copy_options::overwrite_existing);
    fs::permissions(other, fs::perms::owner_all);
    auto load = [](const std::string& name, const std::string& rule) {
        const auto file = startup->home / "profiles" / name;
        // The process rule stands before MATCH, so a program it does not match goes out through
        // DIRECT. The temporary stream closes the file at the end of this statement, before the
        // controller is asked to read it.
        std::ofstream(file) << "proxies: []\nrules:\n  - " << rule << "\n  - MATCH,DIRECT\n";
        const auto r = api("PUT", "/configs?force=false", json{{"path", file.string()}}.dump());
        ASSERT_EQ(r.exitCode, 204) << r.output;
    };

    load("by-name.yaml", "PROCESS-NAME,curl,REJECT");
    for (const char* how : {"http", "connect", "socks"}) {
        EXPECT_NE(fetch(how, originUrl()).output, "origin ok") << how << ": curl is refused";
        EXPECT_EQ(fetch(how, originUrl(), other.string()).output, "origin ok") << how;
    }
    // The roles are now reversed: the copy is refused by its path, and curl itself passes.
    load("by-path.yaml", "PROCESS-PATH," + other.string() + ",REJECT");
    EXPECT_EQ(fetch("http", originUrl()).output, "origin ok");
    EXPECT_NE(fetch("http", originUrl(), other.string()).output, "origin ok");
    loadRules();
    EXPECT_EQ(fetch("http", originUrl(), other.string()).output, "origin ok");
}

TEST_F(LibraryTest, ConnectionsStreamShowsALiveConnection) {
    loadRules();
    StreamClient stream("/connections");
    auto held = std::async(std::launch::async, [&] { return fetch("socks", originUrl("/hold")); });
    bool seen = false;
    // Snapshots taken before the proxy accepted the fetch do not list it yet, so up to six are
    // read.
    for (int i = 0; i < 6 && !seen; ++i) {
        const auto snapshot = stream.next();
        ASSERT_TRUE(snapshot.contains("uploadTotal") && snapshot.contains("downloadTotal"));
        for (const auto& c : snapshot["connections"])
            if (c["metadata"]["type"] == "SOCKS5" &&
                c["metadata"]["destinationPort"] == std::to_string(origin_.port()))
                seen = true;
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(held.get().output, "held");
    stream.close();
}

TEST_F(LibraryTest, LogsStreamDeliversEntriesAtOrAboveTheLevel) {
    loadRules();
    StreamClient logs("/logs?level=debug");
    // The fetches run beside the reader because next() blocks until an entry arrives, and at debug
    // level they are expected to produce one.
    auto traffic = std::async(std::launch::async, [&] {
        for (int i = 0; i < 5; ++i)
            (void)fetch("http", originUrl());
    });
    const auto entry = logs.next();
    traffic.wait();
    ASSERT_TRUE(entry["type"].is_string());
    EXPECT_TRUE(entry["payload"].is_string());
    const auto type = entry["type"].get<std::string>();
    EXPECT_TRUE(type == "debug" || type == "info" || type == "warning" || type == "error") << type;
    logs.close();

    StreamClient errorsOnly("/logs?level=error");
    (void)fetch("http", originUrl());
    errorsOnly.close();  // nothing at error level was due; closing must end cleanly
}

// The configuration's level is the core's own: each subscriber gets the lines at or above the
// level it asked for.
class LogLevelTest : public LibraryTest {
protected:
    // Lowers the core's own level to warning and writes the two broken profiles whose refusals
    // mark the start and the end of what a test reads.
    void SetUp() override {
        loadRules();
        ASSERT_EQ(api("PATCH", "/configs", R"({"log-level":"warning"})").exitCode, 204);
        refuseProfile("FirstMark");
        refuseProfile("LastMark");
    }
    void TearDown() override {
        // Puts back the level from config.yaml, since the engine outlives this test.
        ASSERT_EQ(api("PATCH", "/configs", R"({"log-level":"debug"})").exitCode, 204);
    }
    static void refuse(const std::string& member) {
        const auto r = api(
            "PUT", "/configs?force=false",
            json{{"path", (startup->home / "profiles" / ("refused-" + member + ".yaml")).string()}}
                .dump());
        ASSERT_EQ(r.exitCode, 400) << r.output;
    }
    // Subscribed once a line caused after the upgrade has come through.
    static void waitUntilSubscribed(StreamClient& stream) {
        // A finished handshake does not prove that the subscription is registered, and a line
        // logged before that would be lost. So errors are caused again and again until one
        // arrives, for 100 rounds of 20 ms plus the requests. An error passes every level asked
        // for, so this works for each subscriber.
        for (int i = 0; i < 100 && !stream.pending(); ++i) {
            refuse("FirstMark");
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(stream.pending());
    }
    // Every payload up to the one that names the last mark (which it causes).
    std::vector<json> linesAfterConnections(StreamClient& stream) {
        for (const char* how : {"http", "connect", "socks"})
            EXPECT_EQ(fetch(how, originUrl()).output, "origin ok") << how;
        // Caused after the fetches, so its error line marks the end of the reading at any level.
        // Left-over FirstMark lines may come first and are returned as well, so callers have to
        // filter.
        refuse("LastMark");
        std::vector<json> lines;
        for (;;) {
            lines.push_back(stream.next());
            if (lines.back()["payload"].get<std::string>().find("LastMark") != std::string::npos)
                return lines;
        }
    }
    bool isConnectionLine(const json& line) const {
        const auto payload = line["payload"].get<std::string>();
        // rfind with position 0 tests only for a prefix. The origin's port then keeps out
        // connections to other destinations.
        return payload.rfind("[TCP] ", 0) == 0 &&
               payload.find(":" + std::to_string(origin_.port())) != std::string::npos;
    }
};

TEST_F(LogLevelTest, DebugSubscriberReceivesConnectionLinesUnderAWarningConfiguration) {
    EXPECT_EQ(json::parse(api("GET", "/configs").output)["log-level"], "warning");
    StreamClient logs("/logs?level=debug");
    waitUntilSubscribed(logs);
    const auto lines = linesAfterConnections(logs);
    const auto connections = std::count_if(lines.begin(), lines.end(),
                                           [&](const json& l) { return isConnectionLine(l); });
    // One line for each of the three fetches: http, connect and socks.
    EXPECT_EQ(connections, 3);
    for (const auto& l : lines) {
        if (isConnectionLine(l)) {
            EXPECT_EQ(l["type"], "info") << l.dump();
        }
    }
    logs.close();
}

TEST_F(LogLevelTest, InfoSubscriberReceivesConnectionLinesToo) {
    StreamClient logs("/logs?level=info");
    waitUntilSubscribed(logs);
    const auto lines = linesAfterConnections(logs);
    // Info is the level of the connection lines themselves, so this shows that the level asked for
    // is included.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const json& l) { return isConnectionLine(l); }),
              3);
    logs.close();
}

TEST_F(LogLevelTest, ErrorSubscriberReceivesNoConnectionLines) {
    StreamClient logs("/logs?level=error");
    waitUntilSubscribed(logs);
    const auto lines = linesAfterConnections(logs);
    // The LastMark error was caused after the fetches and has arrived, so missing connection lines
    // were filtered out and are not merely late.
    for (const auto& l : lines) {
        EXPECT_EQ(l["type"], "error") << l.dump();
        EXPECT_FALSE(isConnectionLine(l)) << l.dump();
    }
    logs.close();
}

}  // namespace
