// The whole core over each protocol and transport against Debian's real servers on loopback:
// the engine loads a profile with the proxy and a twin whose uuid or password is wrong; curl
// fetches a 4 MiB page through the mixed port (SHA-256 checked), datagrams echo through the
// mixed port's UDP ASSOCIATE where the protocol carries UDP, and the twin gets no page and a
// log line that names it and says why.
#include "core_under_test.h"
#include "engine_logs.h"
#include "socks_udp_client.h"

#include <gtest/gtest.h>

using namespace testpeers;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kWrongUuid = "00000000-1111-2222-3333-444444444444";

// How the server side is put together for a row.
struct Peer {
    enum class Kind { V2ray, SsPlugin } kind = Kind::V2ray;
    V2rayInbound v2ray;
    std::string grpcService;  // gRPC's server in front of v2ray
    std::string plugin;       // ss-server's plugin and its options
    std::string pluginOptions;
    bool tls = false;
};

struct Row {
    const char* what;
    Peer peer;
    std::string proxy;  // YAML of the proxy after name, server and port, with SECRET for the
                        // uuid or password
    std::string secret;
    std::string wrongSecret;
    bool udp = false;
};

class TransportsThroughCore : public OriginSuite<::testing::TestWithParam<Row>> {
protected:
    void SetUp() override {
        ASSERT_TRUE(origin().ok());
        // A tunnel the client has given up on ends soon after: the twin's verdict comes then.
        clash::EngineOptions options;
        options.halfClosedIdle = 2s;
        core_ = std::make_unique<CoreUnderTest>(std::move(options));
        ASSERT_FALSE(core_->startError()) << *core_->startError();
    }

    static std::string with(std::string text, const std::string& secret) {
        const auto at = text.find("SECRET");
        return at == std::string::npos ? text : text.replace(at, 6, secret);
    }

    std::unique_ptr<CoreUnderTest> core_;
};

TEST_P(TransportsThroughCore, CarriesThePageAndDatagramsAndTheWrongSecretSaysWhy) {
    const Row& row = GetParam();
    for (const char* program : {"v2ray", "ss-server", "obfs-server", "ss-v2ray-plugin"})
        if (!haveProgram(program))
            GTEST_SKIP() << program << " is not installed";
    Server server;
    Server front;
    if (row.peer.kind == Peer::Kind::V2ray) {
        server = startV2ray(row.peer.v2ray);
        ASSERT_TRUE(server.ok) << server.log();
        if (!row.peer.grpcService.empty()) {
            if (run("/usr/bin/python3 -c 'import grpc' 2>/dev/null") != 0)
                GTEST_SKIP() << "python3-grpcio is not installed";
            front = startGrpcFront(row.peer.grpcService, server.port);
            ASSERT_TRUE(front.ok) << front.log();
        }
    } else {
        server = startSsServerWithPlugin("aes-128-gcm", row.secret, row.peer.plugin,
                                         row.peer.pluginOptions, row.peer.tls);
        ASSERT_TRUE(server.ok) << server.log();
    }
    const std::uint16_t port = front.process ? front.port : server.port;
    const std::string at = "server: 127.0.0.1, port: " + std::to_string(port) + ", ";
    EngineLogs logs(core_->engine());
    const auto err = core_->load(
        "proxies:\n  - {name: good, " + at + with(row.proxy, row.secret) + "}\n  - {name: twin, " +
        at + with(row.proxy, row.wrongSecret) +
        "}\nproxy-groups:\n  - {name: Pick, type: select, proxies: [good, twin]}\nrules:\n  - "
        "MATCH,Pick\n");
    ASSERT_FALSE(err) << *err;

    EXPECT_EQ(core_->curlSha(origin()), origin().bigSha()) << server.log() << logs.all();
    if (row.udp) {
        udptest::SocksUdpClient client(core_->port());
        ASSERT_TRUE(client.ok());
        // v2ray relays datagrams of up to 2 KiB (its buffer size).
        for (const std::size_t size : {1u, 512u, 1400u}) {
            const std::string payload = udptest::pattern(size, static_cast<unsigned>(size));
            const auto reply = client.echo(udptest::loopback(origin().udpPort()), payload, 5s);
            ASSERT_TRUE(reply) << "no echo of " << size << " bytes\n" << logs.all();
            EXPECT_TRUE(reply->payload == payload);
        }
    }

    // The wrong secret: no page, and a line that names the proxy and says why. Servers that close
    // say so at once; v2ray's VMess holds the connection open until the client gives up.
    ASSERT_EQ(core_->engine().selectProxy("Pick", "twin"), clash::SelectResult::Ok);
    EXPECT_NE(core_->curlSha(origin(), 5), origin().bigSha());
    EXPECT_TRUE(logs.waitFor("using twin / Pick error: the proxy server", 20s)) << logs.all();
}

V2rayInbound v2ray(std::string protocol, std::string network, bool tls, std::string path = "/",
                   int alterId = 0) {
    V2rayInbound in;
    in.protocol = std::move(protocol);
    in.secret = in.protocol == "trojan" ? "tr0jan pass" : kUuid;
    in.network = std::move(network);
    in.tls = tls;
    in.path = std::move(path);
    in.alterId = alterId;
    if (in.network == "http")
        in.hosts = {"h2.example"};
    return in;
}

Peer v2rayPeer(V2rayInbound in, std::string grpcService = {}) {
    Peer p;
    p.v2ray = std::move(in);
    p.grpcService = std::move(grpcService);
    return p;
}

Peer ssPeer(std::string plugin, std::string options, bool tls = false) {
    Peer p;
    p.kind = Peer::Kind::SsPlugin;
    p.plugin = std::move(plugin);
    p.pluginOptions = std::move(options);
    p.tls = tls;
    return p;
}

const std::string kTls = "tls: true, servername: localhost, skip-cert-verify: true, ";
const std::string kVmess = "type: vmess, uuid: SECRET, cipher: auto, udp: true, ";
const std::string kVless = "type: vless, uuid: SECRET, udp: true, ";
const std::string kTrojan =
    "type: trojan, password: 'SECRET', sni: localhost, skip-cert-verify: true, udp: true, ";
const std::string kSs = "type: ss, cipher: aes-128-gcm, password: 'SECRET', udp: true, ";

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.what;
}

std::string rowName(const ::testing::TestParamInfo<Row>& info) {
    std::string n = info.param.what;
    for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(
    Peers, TransportsThroughCore,
    ::testing::Values(
        Row{"vmess tcp", v2rayPeer(v2ray("vmess", "tcp", false)), kVmess + "alterId: 0", kUuid,
            kWrongUuid, true},
        Row{"vmess tcp legacy", v2rayPeer(v2ray("vmess", "tcp", false, "/", 4)),
            kVmess + "alterId: 4", kUuid, kWrongUuid, true},
        Row{"vmess ws", v2rayPeer(v2ray("vmess", "ws", false, "/ws")),
            kVmess + "network: ws, ws-opts: {path: /ws}", kUuid, kWrongUuid, true},
        Row{"vmess ws tls", v2rayPeer(v2ray("vmess", "ws", true, "/ws")),
            kVmess + kTls + "network: ws, ws-opts: {path: /ws}", kUuid, kWrongUuid, true},
        Row{"vmess h2 tls", v2rayPeer(v2ray("vmess", "http", true, "/h2")),
            kVmess + kTls + "network: h2, h2-opts: {host: [h2.example], path: /h2}", kUuid,
            kWrongUuid, true},
        Row{"vmess grpc tls", v2rayPeer(v2ray("vmess", "tcp", false), "gunsvc"),
            kVmess + kTls + "network: grpc, grpc-opts: {grpc-service-name: gunsvc}", kUuid,
            kWrongUuid, true},
        Row{"vless tcp tls", v2rayPeer(v2ray("vless", "tcp", true)), kVless + kTls, kUuid,
            kWrongUuid, true},
        Row{"vless ws tls", v2rayPeer(v2ray("vless", "ws", true, "/ws")),
            kVless + kTls + "network: ws, ws-opts: {path: /ws}", kUuid, kWrongUuid, true},
        Row{"trojan ws tls", v2rayPeer(v2ray("trojan", "ws", true, "/ws")),
            kTrojan + "network: ws, ws-opts: {path: /ws}", "tr0jan pass", "wrong pass", true},
        Row{"trojan grpc tls", v2rayPeer(v2ray("trojan", "tcp", false), "gunsvc"),
            kTrojan + "network: grpc, grpc-opts: {grpc-service-name: gunsvc}", "tr0jan pass",
            "wrong pass", true},
        Row{"ss obfs http", ssPeer("obfs-server", "obfs=http"),
            kSs + "plugin: obfs, plugin-opts: {mode: http, host: cdn.example}", "ss pass",
            "wrong pass", false},
        Row{"ss obfs tls", ssPeer("obfs-server", "obfs=tls"),
            kSs + "plugin: obfs, plugin-opts: {mode: tls, host: cdn.example}", "ss pass",
            "wrong pass", false},
        Row{"ss v2ray-plugin websocket", ssPeer("ss-v2ray-plugin", "server;path=/vp"),
            kSs + "plugin: v2ray-plugin, plugin-opts: {mode: websocket, path: /vp, mux: true}",
            "ss pass", "wrong pass", false},
        Row{"ss v2ray-plugin websocket tls",
            ssPeer("ss-v2ray-plugin", "server;tls;host=localhost", true),
            kSs + "plugin: v2ray-plugin, plugin-opts: {mode: websocket, tls: true, host: "
                  "localhost, skip-cert-verify: true, mux: true}",
            "ss pass", "wrong pass", false}),
    rowName);

}  // namespace
