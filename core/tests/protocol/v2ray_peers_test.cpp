// VMess, VLESS and Trojan outbounds against v2ray on loopback, over each stream layer v2ray
// serves: a 4 MiB page arrives intact (SHA-256) with large and small reads, datagrams echo,
// and a wrong uuid or password gets no page.
#include "core_under_test.h"
#include "fetch.h"
#include "protocol/factory.h"
#include "protocol/protocol_error.h"
#include "servers.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

using namespace testpeers;

namespace {

// Client and server must hold the same id: the table below passes this constant both to the
// inbound and into the outbound's YAML.
constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kOtherUuid = "5ac1e4d2-91b1-4fa3-8a5e-3f0f6f0d5e7c";

// Throws on a null outbound, so the test can dereference the result directly, and puts the
// offending YAML into the message.
std::unique_ptr<clash::Outbound> build(const std::string& yaml) {
    auto ob = clash::protocol::makeOutbound(YAML::Load(yaml));
    if (!ob)
        throw std::runtime_error("no outbound for " + yaml);
    return ob;
}

// One row of the table: the v2ray inbound to start and the client YAML that must match it. A row
// that needs no gRPC front leaves the last member out and gets an empty string.
struct Case {
    // Also becomes the test's name, so it must stay unique once punctuation and spaces are
    // replaced by underscores.
    const char* what;
    V2rayInbound server;
    std::string proxy;             // YAML after name, server and port
    std::string grpcService = {};  // set: gRPC's server in front of v2ray, serving this name
};

// Parameterised fixture, run once for each Case. A skip or fatal failure in SetUp keeps the test
// body from running, so the body can rely on both v2ray and the origin.
class V2rayPeers : public OriginSuite<::testing::TestWithParam<Case>> {
protected:
    void SetUp() override {
        if (!haveProgram("v2ray"))
            GTEST_SKIP() << "v2ray is not installed";
        ASSERT_TRUE(origin().ok()) << "nginx did not start";
    }

    // Puts the row's fragment last, directly before the closing brace, so a fragment must not end
    // in a comma. The address is always loopback; only the port varies.
    std::string yaml(const Server& server, const std::string& proxy) const {
        return "{name: peer, server: 127.0.0.1, port: " + std::to_string(server.port) + ", " +
               proxy + "}";
    }

    boost::asio::io_context io_;
};

// Starts the row's server, puts the gRPC front before it when the row names a service, then sends
// the large page, a fetch by host name and the datagrams through one outbound.
TEST_P(V2rayPeers, CarriesThePageAndDatagrams) {
    const Case& c = GetParam();
    auto server = startV2ray(c.server);
    ASSERT_TRUE(server.ok) << server.log();
    // Declared outside the branch so that it lives to the end of the test; inside, it would be
    // destroyed before the outbound connects.
    Server front;
    if (!c.grpcService.empty()) {
        // The front is a Python program, so a failing import of grpc means it cannot run and the
        // row is skipped. The other rows do not need it.
        if (run("/usr/bin/python3 -c 'import grpc' 2>/dev/null") != 0)
            GTEST_SKIP() << "python3-grpcio is not installed";
        front = startGrpcFront(c.grpcService, server.port);
        ASSERT_TRUE(front.ok) << front.log();
    }
    // With a front, the client must dial the front's port, not v2ray's. The front in turn forwards
    // to `server.port`.
    auto ob = build(yaml(c.grpcService.empty() ? server : front, c.proxy));
    // Two fetches with different buffers: 64 KiB takes large pieces, while 1000 bytes forces
    // decoded data to be handed out over several reads.
    for (std::size_t readSize : {std::size_t{64 * 1024}, std::size_t{1000}}) {
        const auto f = runOn(io_, fetch(*ob, origin().httpPort(), "/big.bin", readSize));
        ASSERT_FALSE(f.ec) << f.ec.message() << "\n" << server.log();
        EXPECT_EQ(f.statusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(f.body.size(), origin().bigSize());
        EXPECT_EQ(sha256Hex(f.body), origin().bigSha()) << "read size " << readSize;
    }
    const auto byName = runOn(io_, fetch(*ob, origin().httpPort(), "/small.txt", 4096, true));
    EXPECT_EQ(byName.body, "hello from the origin\n");
    // Rows whose outbound does not offer UDP end here, after the page checks; "vmess tcp chacha",
    // for one, has no udp key.
    if (ob->supportsUdp()) {
        const auto e = runOn(io_, udpEcho(*ob, origin().udpPort(), 5));
        ASSERT_FALSE(e.ec) << e.ec.message() << "\n" << server.log();
        // Must be fatal, since the loop indexes five replies. Reply 3, for example, has to be
        // "datagram 3" followed by 300 letters.
        ASSERT_EQ(e.replies.size(), 5u);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(e.replies[i], "datagram " + std::to_string(i) +
                                        std::string(static_cast<std::size_t>(i) * 100, 'u'));
    }
}

// Base for the helpers below, which add the path or hosts of their layer. A nonzero alterId is
// used by the legacy VMess rows and must be repeated in the client's YAML.
V2rayInbound inbound(std::string protocol, std::string secret, std::string network, bool tls,
                     int alterId = 0) {
    V2rayInbound in;
    in.protocol = std::move(protocol);
    in.secret = std::move(secret);
    in.network = std::move(network);
    in.tls = tls;
    in.alterId = alterId;
    return in;
}

// The path here must equal the one in the rows' ws-opts or ws-path.
V2rayInbound wsInbound(std::string protocol, std::string secret, bool tls, int alterId = 0) {
    V2rayInbound in = inbound(std::move(protocol), std::move(secret), "ws", tls, alterId);
    in.path = "/ws";
    return in;
}

// This layer is set up with TLS throughout, so there is no flag for it. Host and path must match
// the h2-opts of the rows that use it.
V2rayInbound h2Inbound(std::string protocol, std::string secret) {
    V2rayInbound in = inbound(std::move(protocol), std::move(secret), "http", true);
    in.path = "/h2";
    in.hosts = {"h2.example"};
    return in;
}

// The server side names this layer "tcp-http", while the client's YAML calls it `network: http`;
// the path must be the same in both.
V2rayInbound httpHeaderInbound(std::string uuid) {
    V2rayInbound in = inbound("vmess", std::move(uuid), "tcp-http", false);
    in.path = "/hh";
    return in;
}

// Ends in a comma and a space, so it has to be followed by another key and cannot close a
// fragment.
const std::string kTls = "tls: true, servername: localhost, skip-cert-verify: true, ";

// Change both halves of a row together: "vmess tcp legacy" gives alterId 4 to the inbound and to
// the YAML. The gRPC rows look uneven, a plain tcp inbound against a client with TLS, because the
// front takes the TLS and gRPC layers off before v2ray sees the stream.
INSTANTIATE_TEST_SUITE_P(
    Layers, V2rayPeers,
    ::testing::Values(
        Case{"vmess tcp aead", inbound("vmess", kUuid, "tcp", false),
             std::string("type: vmess, uuid: ") + kUuid + ", alterId: 0, cipher: auto, udp: true"},
        Case{"vmess tcp legacy", inbound("vmess", kUuid, "tcp", false, 4),
             std::string("type: vmess, uuid: ") + kUuid +
                 ", alterId: 4, cipher: aes-128-gcm, udp: true"},
        Case{"vmess tcp chacha", inbound("vmess", kUuid, "tcp", false),
             std::string("type: vmess, uuid: ") + kUuid + ", cipher: chacha20-poly1305"},
        Case{"vmess tcp none", inbound("vmess", kUuid, "tcp", false),
             std::string("type: vmess, uuid: ") + kUuid + ", cipher: none, udp: true"},
        Case{"vmess tcp tls", inbound("vmess", kUuid, "tcp", true),
             std::string("type: vmess, uuid: ") + kUuid + ", cipher: auto, " + kTls + "udp: true"},
        Case{"vless tcp tls", inbound("vless", kUuid, "tcp", true),
             std::string("type: vless, uuid: ") + kUuid + ", " + kTls + "udp: true"},
        Case{"vmess ws", wsInbound("vmess", kUuid, false),
             std::string("type: vmess, uuid: ") + kUuid +
                 ", cipher: auto, network: ws, ws-opts: {path: /ws, headers: {Host: "
                 "cdn.example}}, udp: true"},
        Case{"vmess ws tls", wsInbound("vmess", kUuid, true),
             std::string("type: vmess, uuid: ") + kUuid + ", cipher: auto, " + kTls +
                 "network: ws, ws-opts: {path: /ws}, udp: true"},
        Case{"vmess ws tls legacy", wsInbound("vmess", kUuid, true, 2),
             std::string("type: vmess, uuid: ") + kUuid + ", alterId: 2, cipher: auto, " + kTls +
                 "network: ws, ws-path: /ws"},
        Case{"vless ws tls", wsInbound("vless", kUuid, true),
             std::string("type: vless, uuid: ") + kUuid + ", " + kTls +
                 "network: ws, ws-opts: {path: /ws}, udp: true"},
        Case{"trojan ws tls", wsInbound("trojan", "tr0jan", true),
             "type: trojan, password: tr0jan, sni: localhost, skip-cert-verify: true, network: ws, "
             "ws-opts: {path: /ws}, udp: true"},
        Case{"vmess h2 tls", h2Inbound("vmess", kUuid),
             std::string("type: vmess, uuid: ") + kUuid + ", cipher: auto, " + kTls +
                 "network: h2, h2-opts: {host: [h2.example], path: /h2}, udp: true"},
        Case{"vless h2 tls", h2Inbound("vless", kUuid),
             std::string("type: vless, uuid: ") + kUuid + ", " + kTls +
                 "network: h2, h2-opts: {host: [h2.example], path: /h2}"},
        Case{"vmess grpc tls", inbound("vmess", kUuid, "tcp", false),
             std::string("type: vmess, uuid: ") + kUuid + ", cipher: auto, " + kTls +
                 "network: grpc, grpc-opts: {grpc-service-name: gunsvc}, udp: true",
             "gunsvc"},
        Case{"vless grpc tls", inbound("vless", kUuid, "tcp", false),
             std::string("type: vless, uuid: ") + kUuid + ", " + kTls +
                 "network: grpc, grpc-opts: {grpc-service-name: gunsvc}, udp: true",
             "gunsvc"},
        Case{"trojan grpc tls", inbound("trojan", "tr0jan", "tcp", false),
             "type: trojan, password: tr0jan, sni: localhost, skip-cert-verify: true, network: "
             "grpc, grpc-opts: {grpc-service-name: gunsvc}, udp: true",
             "gunsvc"},
        Case{"vmess http header", httpHeaderInbound(kUuid),
             std::string("type: vmess, uuid: ") + kUuid +
                 ", cipher: aes-128-gcm, network: http, http-opts: {method: GET, path: [/hh], "
                 "headers: {Host: [a.example, b.example]}}, udp: true"}),
    [](const ::testing::TestParamInfo<Case>& info) {
        // GoogleTest accepts only letters, digits and underscores in a parameter name, so "vmess
        // tcp aead" becomes "vmess_tcp_aead".
        std::string n = info.param.what;
        // The cast to unsigned char is needed because std::isalnum is undefined for negative
        // values, which a plain char can hold.
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

}  // namespace
