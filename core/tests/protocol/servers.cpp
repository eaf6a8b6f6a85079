/*
 * Writes the configuration for real proxy servers and an HTTP and UDP origin, and starts them on
 * loopback ports. The start functions share one path: make a temporary folder, pick a free port,
 * write what the program needs into the folder, then hand both to started(), which launches the
 * program and waits until the port answers. The returned Server owns the process and its folder,
 * so a server runs as long as the caller keeps it. Failure to start is reported through `ok`, with
 * the program's output available from log().
 */
#include "servers.h"

#include <openssl/rand.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <unistd.h>

namespace testpeers {

namespace asio = boost::asio;

// Reads the file afresh on each call, so it shows what the program has written so far. A Server
// that was never started has no folder and gives an empty string.
std::string Server::log() const {
    return dir ? readFile(*dir / "log.txt") : std::string();
}

// Serves a large random page and a small text page through nginx, and echoes datagrams from a
// thread of its own. Random bytes make lost, repeated or reordered data show up in the hash.
Origin::Origin(std::size_t bigSize) : bigSize_(bigSize) {
    std::filesystem::create_directories(dir_ / "www");
    std::string big(bigSize, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(big.data()), static_cast<int>(big.size()));
    writeFile(dir_ / "www/big.bin", big);
    writeFile(dir_ / "www/small.txt", "hello from the origin\n");
    // Only the hash and size are kept for comparison; the page itself stays on disk.
    bigSha_ = sha256Hex(big);

    httpPort_ = freePort();
    const auto d = dir_.path().string();
    // With the daemon and master process off, nginx stays the very process that ChildProcess
    // started and can stop. The pid file, error log and temporary paths all lie in the test's
    // folder, so it needs no write access to the system's own directories.
    writeFile(dir_ / "nginx.conf",
              "daemon off;\nmaster_process off;\nworker_processes 1;\n" +
                  std::string(getuid() == 0 ? "user root;\n" : "") + "pid " + d +
                  "/nginx.pid;\nerror_log " + d +
                  "/error.log;\nevents { worker_connections 256; }\nhttp {\n access_log off;\n"
                  " client_body_temp_path " +
                  d + "/t1;\n proxy_temp_path " + d + "/t2;\n fastcgi_temp_path " + d +
                  "/t3;\n uwsgi_temp_path " + d + "/t4;\n scgi_temp_path " + d +
                  "/t5;\n"
                  " server {\n  listen 127.0.0.1:" +
                  std::to_string(httpPort_) + ";\n  root " + d + "/www;\n }\n}\n");
    nginx_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"nginx", "-p", d, "-c", d + "/nginx.conf"}, dir_ / "nginx.log");

    // UDP echo on its own thread.
    asio::ip::udp::socket sock(echoIo_,
                               asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Binding to port 0 let the kernel choose, so the number has to be read here, before the
    // socket is moved into the coroutine.
    udpPort_ = sock.local_endpoint().port();
    // The lambda is passed uncalled, which lets co_spawn keep it, and the socket it captured,
    // alive for as long as the coroutine runs.
    asio::co_spawn(
        echoIo_,
        [s = std::move(sock)]() mutable -> asio::awaitable<void> {
            // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut
            // short.
            std::vector<char> buf(65536);
            for (;;) {
                asio::ip::udp::endpoint from;
                boost::system::error_code ec;
                const auto n = co_await s.async_receive_from(
                    asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
                if (ec == asio::error::operation_aborted)
                    co_return;
                // Other receive errors, such as a refusal reported after an echo to a port that
                // has since closed, must not end the echo for later tests.
                if (ec)
                    continue;
                co_await s.async_send_to(asio::buffer(buf.data(), n), from,
                                         asio::redirect_error(asio::use_awaitable, ec));
            }
        },
        asio::detached);
    // Started after co_spawn: run() returns at once when the context has no work.
    echoThread_ = std::thread([this] { echoIo_.run(); });
    // Only nginx needs waiting for; the UDP socket is already bound, and datagrams queue there
    // until the thread reads them.
    ok_ = waitForTcp(httpPort_);
}

Origin::~Origin() {
    // The echo coroutine always has a receive or send pending, so run() would not return by itself
    // and join() would wait forever without the stop.
    echoIo_.stop();
    echoThread_.join();
}

namespace {
// The common last step of the start functions. Takes over the folder and returns the Server even
// when the start failed, so that the caller can still read its log.
Server started(std::unique_ptr<TempDir> dir, std::vector<std::string> argv, std::uint16_t port) {
    Server s;
    s.port = port;
    // Has to come before the folder is moved into `s`, because the log path is built from `dir`.
    s.process = std::make_unique<ChildProcess>(std::move(argv), *dir / "log.txt");
    s.dir = std::move(dir);
    // Both checks are needed. If another program took the port after freePort() looked, the
    // connection succeeds although our own server has already exited.
    s.ok = waitForTcp(port) && s.process->running();
    return s;
}

// Puts a self-signed cert.pem and key.pem into `dir`, valid for the name localhost and for
// 127.0.0.1. -nodes leaves the key without a passphrase, so that servers can read it unattended.
// Clients have to skip verification or be told to accept this certificate.
void makeCertificate(const TempDir& dir) {
    const auto d = dir.path().string();
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
        "/CN=localhost "
        "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
        d + "/key.pem -out " + d + "/cert.pem >/dev/null 2>&1");
}
}  // namespace

// Serves TCP and, through -u, UDP on the same port number.
Server startSsServer(const std::string& cipher, const std::string& password) {
    auto dir = std::make_unique<TempDir>();
    const auto port = freePort();
    return started(
        std::move(dir),
        {"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", password, "-m", cipher,
         "-u", "-t", "30",
         // Its UDP buffers follow the MTU (about 1.4 KB by default); loopback's is 64 KiB.
         "--mtu", "65536"},
        port);
}

Server startSsServerWithPlugin(const std::string& cipher, const std::string& password,
                               const std::string& plugin, std::string pluginOptions, bool tls) {
    // The folder is made even without TLS, since started() keeps the log there.
    auto dir = std::make_unique<TempDir>();
    if (tls) {
        makeCertificate(*dir);
        const auto d = dir->path().string();
        // Plugin options are separated by semicolons: "server" becomes
        // "server;cert=<folder>/cert.pem;key=<folder>/key.pem". The parameter is taken by value,
        // so the caller's string doesn't change.
        pluginOptions += ";cert=" + d + "/cert.pem;key=" + d + "/key.pem";
    }
    const auto port = freePort();
    // The plugin is a helper process that accepts on the public port and passes the traffic to
    // ss-server; it is the one that answers the port check. There is no -u here, so UDP is not
    // served.
    return started(std::move(dir),
                   {"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", password,
                    "-m", cipher, "-t", "30", "--plugin", plugin, "--plugin-opts", pluginOptions},
                   port);
}

// `fallbackPort` becomes remote_port, where trojan sends connections that don't carry the right
// password. The password is put into the JSON as it stands, so it must not contain quotes or
// backslashes.
Server startTrojanServer(const std::string& password, std::uint16_t fallbackPort) {
    auto dir = std::make_unique<TempDir>();
    makeCertificate(*dir);
    const auto port = freePort();
    // Copied out before `dir` is moved into started(), after which it is null.
    const auto d = dir->path().string();
    writeFile(
        *dir / "server.json",
        R"({"run_type":"server","local_addr":"127.0.0.1","local_port":)" + std::to_string(port) +
            R"(,"remote_addr":"127.0.0.1","remote_port":)" + std::to_string(fallbackPort) +
            R"(,"password":[")" + password + R"("],"log_level":1,"ssl":{"cert":")" + d +
            R"(/cert.pem","key":")" + d + R"(/key.pem","key_password":"","alpn":["http/1.1"],)" +
            R"("session_ticket":false,"reuse_session":true},"tcp":{"no_delay":true,"keep_alive":true}})");
    return started(std::move(dir), {"trojan", "-c", d + "/server.json"}, port);
}

// The other side of startTrojanServer: takes SOCKS5 on its own port and carries it to
// `serverPort`. Verification is off because the server's certificate is self-signed, and the
// server name localhost is the one in that certificate.
Server startTrojanClient(const std::string& password, std::uint16_t serverPort) {
    auto dir = std::make_unique<TempDir>();
    const auto port = freePort();
    const auto d = dir->path().string();
    writeFile(
        *dir / "client.json",
        R"({"run_type":"client","local_addr":"127.0.0.1","local_port":)" + std::to_string(port) +
            R"(,"remote_addr":"127.0.0.1","remote_port":)" + std::to_string(serverPort) +
            R"(,"password":[")" + password +
            R"("],"log_level":1,"ssl":{"verify":false,"verify_hostname":false,)" +
            R"("sni":"localhost","alpn":["http/1.1"],"reuse_session":true,"session_ticket":false},)" +
            R"("tcp":{"no_delay":true,"keep_alive":true}})");
    return started(std::move(dir), {"trojan", "-c", d + "/client.json"}, port);
}

Server startDanted(const std::string& user) {
    auto dir = std::make_unique<TempDir>();
    const auto port = freePort();
    const auto d = dir->path().string();
    // Only the choice of method depends on `user`; the name is not written to the file. With a
    // user, danted checks logins against the system's accounts, so the account has to exist, which
    // ensureSystemUser sees to.
    const std::string method = user.empty() ? "none" : "username";
    std::string conf =
        "logoutput: stderr\n"
        "internal: 127.0.0.1 port = " +
        std::to_string(port) +
        "\n"
        "external: 127.0.0.1\n"
        "clientmethod: none\n"
        "socksmethod: " +
        method + "\n";
    if (getuid() == 0)
        conf += "user.privileged: root\nuser.unprivileged: nobody\n";
    // Danted refuses what no rule passes. The client rule lets loopback connect, the first socks
    // rule allows TCP connections and UDP associations, and the second lets reply datagrams back
    // in, without which an echo would never return.
    conf +=
        "client pass {\n from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
        "socks pass {\n from: 0.0.0.0/0 to: 0.0.0.0/0\n command: connect udpassociate\n}\n"
        "socks pass {\n from: 0.0.0.0/0 to: 0.0.0.0/0\n command: udpreply\n}\n";
    writeFile(*dir / "danted.conf", conf);
    return started(std::move(dir),
                   {"danted", "-f", d + "/danted.conf", "-p", d + "/danted.pid", "-N", "1"}, port);
}

Server startTinyproxy(const std::string& user, const std::string& password) {
    auto dir = std::make_unique<TempDir>();
    const auto port = freePort();
    const auto d = dir->path().string();
    std::string conf = "Port " + std::to_string(port) +
                       "\nListen 127.0.0.1\nTimeout 60\nMaxClients 64\n"
                       "Allow 127.0.0.1\nLogLevel Error\nPidFile \"" +
                       d + "/tinyproxy.pid\"\n";
    if (getuid() == 0)
        conf += "User nobody\nGroup nogroup\n";
    // An empty user leaves the proxy open to loopback without a password.
    if (!user.empty())
        conf += "BasicAuth " + user + " " + password + "\n";
    writeFile(*dir / "tinyproxy.conf", conf);
    // -d keeps tinyproxy in the foreground, so the process that was started is the one that is
    // watched and stopped.
    return started(std::move(dir), {"tinyproxy", "-d", "-c", d + "/tinyproxy.conf"}, port);
}

Server startTlsFront(std::uint16_t backendPort) {
    auto dir = std::make_unique<TempDir>();
    makeCertificate(*dir);
    const auto d = dir->path().string();
    // haproxy's crt option takes the certificate and its key from a single file.
    writeFile(*dir / "both.pem", readFile(*dir / "cert.pem") + readFile(*dir / "key.pem"));
    const auto port = freePort();
    // Ends TLS on the public port and passes the plain bytes to the backend. In tcp mode haproxy
    // doesn't look into them, so the backend may speak whatever protocol it likes.
    writeFile(
        *dir / "haproxy.cfg",
        "global\n  maxconn 64\ndefaults\n  mode tcp\n  timeout connect 5s\n  timeout client 60s\n"
        "  timeout server 60s\nfrontend f\n  bind 127.0.0.1:" +
            std::to_string(port) + " ssl crt " + d +
            "/both.pem\n  default_backend b\nbackend b\n  server s 127.0.0.1:" +
            std::to_string(backendPort) + "\n");
    return started(std::move(dir), {"haproxy", "-db", "-f", d + "/haproxy.cfg"}, port);
}

Server startV2ray(const V2rayInbound& in) {
    using nlohmann::json;
    auto dir = std::make_unique<TempDir>();
    const auto port = freePort();
    const auto d = dir->path().string();
    // The shape of the settings depends on the protocol, and `secret` goes where that protocol
    // expects it: an id for vmess and vless, a password for trojan. Any other protocol name gets
    // the method and password form that shadowsocks uses, with a fixed cipher.
    json settings;
    if (in.protocol == "vmess") {
        settings["clients"] = json::array({{{"id", in.secret}, {"alterId", in.alterId}}});
    } else if (in.protocol == "vless") {
        settings["clients"] = json::array({{{"id", in.secret}}});
        settings["decryption"] = "none";
    } else if (in.protocol == "trojan") {
        settings["clients"] = json::array({{{"password", in.secret}}});
    } else {
        settings = {{"method", "aes-128-gcm"}, {"password", in.secret}, {"network", "tcp,udp"}};
    }
    // "tcp-http" is this function's own name for plain tcp with an HTTP header in front; v2ray is
    // told "tcp" and gets the header from tcpSettings below.
    json stream = {{"network", in.network == "tcp-http" ? "tcp" : in.network}};
    if (in.network == "ws")
        stream["wsSettings"] = {{"path", in.path}};
    if (in.network == "http") {
        stream["httpSettings"] = {{"path", in.path}};
        // With no hosts given the key is left out, so v2ray applies its default instead of an
        // empty list.
        if (!in.hosts.empty())
            stream["httpSettings"]["host"] = in.hosts;
    }
    if (in.network == "tcp-http")
        stream["tcpSettings"] = {{"header",
                                  {{"type", "http"},
                                   {"request", {{"path", json::array({in.path})}}},
                                   {"response",
                                    {{"version", "1.1"},
                                     {"status", "200"},
                                     {"reason", "OK"},
                                     {"headers", json::object()}}}}}};
    if (in.tls) {
        makeCertificate(*dir);
        stream["security"] = "tls";
        stream["tlsSettings"] = {
            {"certificates",
             json::array({{{"certificateFile", d + "/cert.pem"}, {"keyFile", d + "/key.pem"}}})}};
    }
    const json config = {{"log", {{"loglevel", "warning"}}},
                         {"inbounds", json::array({{{"listen", in.listen},
                                                    {"port", port},
                                                    {"protocol", in.protocol},
                                                    {"settings", settings},
                                                    {"streamSettings", stream}}})},
                         {"outbounds", json::array({{{"protocol", "freedom"}}})}};
    writeFile(*dir / "server.json", config.dump(1));
    return started(std::move(dir), {"v2ray", "-config", d + "/server.json"}, port);
}

Server startGrpcFront(const std::string& service, std::uint16_t backendPort) {
    auto dir = std::make_unique<TempDir>();
    makeCertificate(*dir);
    const auto port = freePort();
    const auto d = dir->path().string();
    // The script's folder is a macro set by the build and is joined to the file name as string
    // literals. The arguments are positional: own port, service name, backend port, certificate,
    // key.
    return started(
        std::move(dir),
        {"/usr/bin/python3", ORVANE_PROTOCOL_TEST_DIR "/grpc_front.py", std::to_string(port),
         service, std::to_string(backendPort), d + "/cert.pem", d + "/key.pem"},
        port);
}

// Runs v2ray as a client with a SOCKS inbound that needs no login and allows UDP. `outboundJson`
// is pasted into the outbounds array unchanged, so it has to be valid JSON for an outbound object.
Server startV2rayClient(const std::string& outboundJson) {
    auto dir = std::make_unique<TempDir>();
    const auto port = freePort();
    const auto d = dir->path().string();
    writeFile(*dir / "client.json",
              R"({"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":)" +
                  std::to_string(port) +
                  R"(,"protocol":"socks","settings":{"auth":"noauth","udp":true}}],"outbounds":[)" +
                  outboundJson + "]}");
    return started(std::move(dir), {"v2ray", "-config", d + "/client.json"}, port);
}

// Makes sure that the account exists and has exactly this password. An existing account is not
// enough without root: setting the password needs root too, so the result is then false and the
// caller can't count on the login. On success an earlier password of the account has been
// replaced.
bool ensureSystemUser(const std::string& user, const std::string& password) {
    if (run("id -u " + user + " >/dev/null 2>&1") != 0) {
        if (getuid() != 0)
            return false;
        if (run("useradd --system --no-create-home --shell /usr/sbin/nologin " + user +
                " >/dev/null 2>&1") != 0)
            return false;
    }
    if (getuid() != 0)
        return false;
    return run("echo '" + user + ":" + password + "' | chpasswd >/dev/null 2>&1") == 0;
}

}  // namespace testpeers
