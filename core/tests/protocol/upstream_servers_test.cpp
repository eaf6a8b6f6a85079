// Each outbound against Debian's real server for its protocol, over loopback: a 4 MiB page
// arrives intact (SHA-256), datagrams echo where the protocol carries UDP, and wrong
// credentials fail.
#include "core_under_test.h"
#include "fetch.h"
#include "protocol/factory.h"
#include "protocol/protocol_error.h"
#include "servers.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

using namespace testpeers;

namespace {

// Turns a null result from makeOutbound into an exception carrying the YAML, so callers can
// dereference the pointer without a check and a rejected configuration shows up as a failed test.
std::unique_ptr<clash::Outbound> build(const std::string& yaml) {
    auto ob = clash::protocol::makeOutbound(YAML::Load(yaml));
    if (!ob)
        throw std::runtime_error("no outbound for " + yaml);
    return ob;
}

// Fixture for the tests below, which share one shape: skip if the server program is absent, start
// it, require `ok` (its log explains a failure), build an outbound for its port, then fetch from
// the nginx origin through it. The expect helpers hold the success checks, while the failure tests
// call fetch themselves.
class UpstreamServers : public OriginSuite<> {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to use an
    // origin that is not there.
    void SetUp() override { ASSERT_TRUE(origin().ok()) << "nginx did not start"; }

    // The big page through `ob` with a large and a small read buffer (the small one makes the
    // Shadowsocks stream hand out chunks in pieces).
    void expectBigPage(clash::Outbound& ob) {
        // At 1000 bytes a read, the 4194304-byte page takes at least 4195 reads, against 64 full
        // ones at 64 KiB, so leftovers kept between reads are exercised heavily. Each size makes
        // its own fetch.
        for (std::size_t readSize : {std::size_t{64 * 1024}, std::size_t{1000}}) {
            const auto f = runOn(io_, fetch(ob, origin().httpPort(), "/big.bin", readSize));
            // ASSERT returns from this helper only: the remaining checks and read sizes are
            // dropped, but the calling test carries on with its next statement.
            ASSERT_FALSE(f.ec) << f.ec.message();
            EXPECT_EQ(f.statusLine, "HTTP/1.1 200 OK");
            EXPECT_EQ(f.body.size(), origin().bigSize());
            // Comparing digests also catches reordered or altered bytes that the size check lets
            // through, and a mismatch prints two hashes instead of megabytes of body.
            EXPECT_EQ(sha256Hex(f.body), origin().bigSha()) << "read size " << readSize;
            // The chain must hold this outbound's name and nothing else, so an extra or missing
            // hop fails too.
            EXPECT_EQ(f.chains, std::vector<std::string>{ob.name()});
        }
    }

    // Sends five datagrams and expects the replies in sending order. Payloads grow by 100 bytes
    // each: number 0 is the 10 bytes "datagram 0", number 4 is "datagram 4" plus 400 letters, 410
    // bytes in all.
    void expectUdpEcho(clash::Outbound& ob) {
        const auto e = runOn(io_, udpEcho(ob, origin().udpPort(), 5));
        ASSERT_FALSE(e.ec) << e.ec.message();
        // The count has to be fatal, because the loop below indexes replies 0 to 4 without a
        // bounds check.
        ASSERT_EQ(e.replies.size(), 5u);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(e.replies[i], "datagram " + std::to_string(i) +
                                        std::string(static_cast<std::size_t>(i) * 100, 'u'));
        // The reply's source must be the echo origin's port, not the proxy's relay port, which
        // shows that the address inside the UDP wrapping was unpacked.
        EXPECT_EQ(e.from.port, origin().udpPort());
    }

    // One context serves every runOn call of a test, one after another.
    boost::asio::io_context io_;
};

// Builds a flow-style YAML map. The password stands in single quotes, so spaces and dashes are
// fine, but a single quote inside it would end the string early.
std::string ssYaml(const std::string& cipher, std::uint16_t port, const std::string& password) {
    return "{name: 'SS " + cipher +
           "', type: ss, server: 127.0.0.1, port: " + std::to_string(port) + ", cipher: " + cipher +
           ", password: '" + password + "', udp: true}";
}

}  // namespace

TEST_F(UpstreamServers, ShadowsocksEveryCipherTcpAndUdp) {
    if (!haveProgram("ss-server"))
        GTEST_SKIP() << "ss-server is not installed";
    // The element type is written out as std::string because the list holds plain literals, and
    // the loop body concatenates with `+`.
    for (const std::string cipher : {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
        SCOPED_TRACE(cipher);
        // The password contains the cipher name, so each round has its own key material, and
        // client and server must build the same string.
        auto server = startSsServer(cipher, "s3cret-" + cipher);
        ASSERT_TRUE(server.ok) << server.log();
        auto ob = build(ssYaml(cipher, server.port, "s3cret-" + cipher));
        EXPECT_EQ(ob->typeName(), "Shadowsocks");
        EXPECT_TRUE(ob->supportsUdp());
        expectBigPage(*ob);
        // A destination by name travels as a domain for the server to resolve.
        const auto byName = runOn(io_, fetch(*ob, origin().httpPort(), "/small.txt", 4096, true));
        // The body is compared whole, including the final newline, so a truncated or padded reply
        // fails.
        EXPECT_EQ(byName.body, "hello from the origin\n");
        expectUdpEcho(*ob);
    }
}

TEST_F(UpstreamServers, ShadowsocksWrongPasswordGetsNoData) {
    if (!haveProgram("ss-server"))
        GTEST_SKIP() << "ss-server is not installed";
    auto server = startSsServer("aes-256-gcm", "right");
    ASSERT_TRUE(server.ok) << server.log();
    auto ob = build(ssYaml("aes-256-gcm", server.port, "wrong"));
    // `f.ec` is left unchecked on purpose of the outcome: the exchange may end in more than one
    // way, and what counts is that neither a status line nor a body came through.
    const auto f = runOn(
        io_, fetch(*ob, origin().httpPort(), "/small.txt", 4096, false, std::chrono::seconds(3)));
    // The server drops the connection (or answers garbage): never a page.
    EXPECT_TRUE(f.body.empty());
    EXPECT_TRUE(f.statusLine.empty());
}

TEST_F(UpstreamServers, TrojanTcpAndUdp) {
    if (!haveProgram("trojan"))
        GTEST_SKIP() << "trojan is not installed";
    // The password contains a space, which is why the YAML below quotes it.
    auto server = startTrojanServer("tr0jan pass", freePort());
    ASSERT_TRUE(server.ok) << server.log();
    // The certificate is self-signed, so the transfer needs skip-cert-verify; the tests after this
    // one show what happens without it.
    auto ob =
        build("{name: T1, type: trojan, server: 127.0.0.1, port: " + std::to_string(server.port) +
              ", password: 'tr0jan pass', sni: localhost, skip-cert-verify: true, udp: true}");
    EXPECT_EQ(ob->typeName(), "Trojan");
    expectBigPage(*ob);
    expectUdpEcho(*ob);
}

TEST_F(UpstreamServers, TrojanChecksTheCertificateUnlessTold) {
    if (!haveProgram("trojan"))
        GTEST_SKIP() << "trojan is not installed";
    auto server = startTrojanServer("pw", freePort());
    ASSERT_TRUE(server.ok) << server.log();
    // The password is right and skip-cert-verify is left out, so the certificate is what has to
    // stop this connection.
    auto ob =
        build("{name: T2, type: trojan, server: 127.0.0.1, port: " + std::to_string(server.port) +
              ", password: pw, sni: localhost}");
    const auto f = runOn(io_, fetch(*ob, origin().httpPort(), "/small.txt"));
    EXPECT_TRUE(f.ec);  // self-signed: the handshake fails
    EXPECT_TRUE(f.body.empty());
}

TEST_F(UpstreamServers, TrojanWrongPasswordGetsNoPage) {
    if (!haveProgram("trojan"))
        GTEST_SKIP() << "trojan is not installed";
    // The fallback port has nothing listening: trojan closes the connection.
    auto server = startTrojanServer("right", freePort());
    ASSERT_TRUE(server.ok) << server.log();
    // Verification is switched off here so that TLS succeeds and the wrong password is what gets
    // tested. With it on, the test would pass on the certificate error alone.
    auto ob =
        build("{name: T3, type: trojan, server: 127.0.0.1, port: " + std::to_string(server.port) +
              ", password: wrong, skip-cert-verify: true}");
    const auto f = runOn(
        io_, fetch(*ob, origin().httpPort(), "/small.txt", 4096, false, std::chrono::seconds(3)));
    EXPECT_TRUE(f.body.empty());
    EXPECT_NE(f.statusLine, "HTTP/1.1 200 OK");
}

TEST_F(UpstreamServers, Socks5WithoutAuthTcpAndUdp) {
    if (!haveProgram("danted"))
        GTEST_SKIP() << "danted is not installed";
    // An empty user name starts the server without authentication; Socks5WithAuth passes an
    // account name instead.
    auto server = startDanted("");
    ASSERT_TRUE(server.ok) << server.log();
    auto ob =
        build("{name: S1, type: socks5, server: 127.0.0.1, port: " + std::to_string(server.port) +
              ", udp: true}");
    EXPECT_EQ(ob->typeName(), "Socks5");
    expectBigPage(*ob);
    expectUdpEcho(*ob);
}

TEST_F(UpstreamServers, Socks5WithAuth) {
    if (!haveProgram("danted"))
        GTEST_SKIP() << "danted is not installed";
    // The server checks logins against system accounts, so the user must exist first. Where it
    // cannot be created the test is skipped, not failed.
    if (!ensureSystemUser("orvaneproxy", "Pr0xyPass"))
        GTEST_SKIP() << "cannot create the test account";
    auto server = startDanted("orvaneproxy");
    ASSERT_TRUE(server.ok) << server.log();
    // The map is left open, without its closing brace, so each variant below can append its own
    // credentials and close it.
    const std::string base =
        "{name: S2, type: socks5, server: 127.0.0.1, port: " + std::to_string(server.port);
    auto good = build(base + ", username: orvaneproxy, password: Pr0xyPass, udp: true}");
    expectBigPage(*good);
    expectUdpEcho(*good);

    auto bad = build(base + ", username: orvaneproxy, password: nope}");
    const auto f = runOn(io_, fetch(*bad, origin().httpPort(), "/small.txt"));
    // Expects the specific error, not just any failure, so a refused connection or a dropped
    // socket cannot pass for a rejected login.
    EXPECT_EQ(f.ec, clash::protocol::ProtocolError::AuthFailed) << f.ec.message();

    // Without credentials the outbound must report the same AuthFailed as with a wrong password,
    // although the server refuses it at an earlier step of the SOCKS5 exchange.
    auto none = build(base + "}");
    const auto g = runOn(io_, fetch(*none, origin().httpPort(), "/small.txt"));
    EXPECT_EQ(g.ec, clash::protocol::ProtocolError::AuthFailed) << g.ec.message();
}

TEST_F(UpstreamServers, HttpConnectWithAndWithoutAuth) {
    if (!haveProgram("tinyproxy"))
        GTEST_SKIP() << "tinyproxy is not installed";
    auto open = startTinyproxy("", "");
    ASSERT_TRUE(open.ok) << open.log();
    auto ob =
        build("{name: H1, type: http, server: 127.0.0.1, port: " + std::to_string(open.port) + "}");
    EXPECT_EQ(ob->typeName(), "Http");
    // HTTP CONNECT tunnels a TCP stream only, so the outbound must not claim UDP and no echo is
    // tried.
    EXPECT_FALSE(ob->supportsUdp());
    expectBigPage(*ob);

    // A second instance that demands credentials, running beside the open one on its own port. The
    // same page must pass with the right pair, and the wrong password must give AuthFailed.
    auto locked = startTinyproxy("webuser", "webpass");
    ASSERT_TRUE(locked.ok) << locked.log();
    const std::string base =
        "{name: H2, type: http, server: 127.0.0.1, port: " + std::to_string(locked.port);
    auto good = build(base + ", username: webuser, password: webpass}");
    expectBigPage(*good);
    auto bad = build(base + ", username: webuser, password: wrong}");
    const auto f = runOn(io_, fetch(*bad, origin().httpPort(), "/small.txt"));
    EXPECT_EQ(f.ec, clash::protocol::ProtocolError::AuthFailed) << f.ec.message();
}

// HTTP CONNECT and SOCKS5 inside TLS, haproxy terminating it in front of tinyproxy and danted.
TEST_F(UpstreamServers, HttpAndSocks5InsideTls) {
    for (const char* program : {"tinyproxy", "danted", "haproxy"})
        if (!haveProgram(program))
            GTEST_SKIP() << program << " is not installed";
    auto http = startTinyproxy("webuser", "webpass");
    auto socks = startDanted("");
    ASSERT_TRUE(http.ok && socks.ok) << http.log() << socks.log();
    // Each front accepts TLS and forwards to the plain proxy's port, so the proxies have to be up
    // before the fronts start.
    auto httpFront = startTlsFront(http.port);
    auto socksFront = startTlsFront(socks.port);
    ASSERT_TRUE(httpFront.ok && socksFront.ok) << httpFront.log() << socksFront.log();
    // `front` is a reference, so the rows use the two Server objects above without copying them;
    // those must outlive the table.
    const struct {
        const char* type;
        const Server& front;
        const char* extra;
    } rows[] = {
        {"http", httpFront, ", username: webuser, password: webpass"},
        {"socks5", socksFront, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.type);
        const std::string base = std::string("{name: T, type: ") + row.type +
                                 ", server: 127.0.0.1, port: " + std::to_string(row.front.port) +
                                 ", tls: true, sni: localhost" + row.extra;
        // The verified and unverified outbounds share `base`, credentials included, so the
        // certificate check is the one difference between them.
        auto ob = build(base + ", skip-cert-verify: true}");
        expectBigPage(*ob);
        // Without skip-cert-verify the self-signed certificate is refused.
        auto strict = build(base + "}");
        const auto f = runOn(io_, fetch(*strict, origin().httpPort(), "/small.txt"));
        EXPECT_TRUE(f.ec);
        EXPECT_TRUE(f.body.empty());
    }
}

TEST_F(UpstreamServers, ShadowsocksThroughEachPlugin) {
    for (const char* program : {"ss-server", "obfs-server", "ss-v2ray-plugin"})
        if (!haveProgram(program))
            GTEST_SKIP() << program << " is not installed";
    // Each row pairs the server's plugin options with the client's YAML, and the two halves must
    // agree: path=/vp on one side needs path: /vp on the other. `tls` stays false for "obfs tls",
    // since that mode only imitates a TLS handshake, and is true where the options ask for real
    // TLS.
    const struct {
        const char* what;
        const char* plugin;
        const char* serverOptions;
        bool tls;
        const char* proxy;
    } rows[] = {
        {"obfs http", "obfs-server", "obfs=http", false,
         "plugin: obfs, plugin-opts: {mode: http, host: cdn.example}"},
        {"obfs tls", "obfs-server", "obfs=tls", false,
         "plugin: obfs, plugin-opts: {mode: tls, host: cdn.example}"},
        // Debian's v2ray-plugin server carries a connection only inside a Mux.Cool session (its
        // own client's default); without mux it forwards nowhere.
        {"v2ray-plugin websocket", "ss-v2ray-plugin", "server;path=/vp", false,
         "plugin: v2ray-plugin, plugin-opts: {mode: websocket, path: /vp, mux: true}"},
        {"v2ray-plugin websocket tls", "ss-v2ray-plugin", "server;tls;host=localhost", true,
         "plugin: v2ray-plugin, plugin-opts: {mode: websocket, tls: true, host: localhost, "
         "skip-cert-verify: true, mux: true}"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto server = startSsServerWithPlugin("chacha20-ietf-poly1305", "plugin pass", row.plugin,
                                              row.serverOptions, row.tls);
        ASSERT_TRUE(server.ok) << server.log();
        // `row.proxy` is the last part of the map and brings no trailing comma. UDP is not
        // requested, so only the page is checked.
        auto ob =
            build("{name: SSP, type: ss, server: 127.0.0.1, port: " + std::to_string(server.port) +
                  ", cipher: chacha20-ietf-poly1305, password: 'plugin pass', " + row.proxy + "}");
        expectBigPage(*ob);
    }
}
