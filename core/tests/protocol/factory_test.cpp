/*
 * Feeds one-proxy YAML maps to makeOutbound and pins down its four outcomes: a working outbound, a
 * null pointer for a type it leaves alone, an UnsupportedOutbound that carries a reason, or a
 * ConfigError with an exact message. Most cases sit in tables of inline YAML beside the expected
 * result, so a new case is usually one more row. The tests build outbounds and read their
 * properties, and never ask one to connect.
 */
#include "protocol/factory.h"
#include "config/config_error.h"
#include "outbound/unsupported.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

using clash::ConfigError;
using clash::protocol::makeOutbound;

// The rows also fix how lenient parsing is. A quoted number counts as a number (port '1080',
// alterId '64'), and alterId may be left out. A uuid may be in upper case and lack a hyphen, as in
// B831381D6324-4D53-AD4F-8CDA48B30811. The top-level keys ws-path and ws-headers are accepted as
// well as the ws-opts map. Tightening any of these would refuse profiles that load today.
TEST(ProtocolFactory, BuildsEachType) {
    struct Row {
        const char* yaml;
        // The spelling typeName() returns, which differs from the YAML key: ss becomes
        // Shadowsocks, and the others gain a capital letter.
        const char* type;
        // True just for the rows that say udp: true. Leaving the key out means no UDP, whatever
        // the type or transport, so the default must stay false.
        bool udp;
    } rows[] = {
        {"{name: a, type: http, server: proxy.example, port: 8080}", "Http", false},
        {"{name: a, type: http, server: proxy.example, port: 443, tls: true, sni: x.example, "
         "username: u, "
         "password: p}",
         "Http", false},
        {"{name: a, type: socks5, server: 10.0.0.1, port: 1080, udp: true}", "Socks5", true},
        {"{name: a, type: socks5, server: 10.0.0.1, port: '1080', username: u, password: p}",
         "Socks5", false},
        {"{name: a, type: ss, server: s.example, port: 8388, cipher: aes-128-gcm, password: p}",
         "Shadowsocks", false},
        {"{name: a, type: ss, server: s.example, port: 8388, cipher: chacha20-ietf-poly1305, "
         "password: p, udp: true}",
         "Shadowsocks", true},
        {"{name: a, type: trojan, server: t.example, port: 443, password: p, sni: t.example, "
         "skip-cert-verify: false, "
         "udp: true, alpn: [h2, http/1.1], network: tcp}",
         "Trojan", true},
        {"{name: a, type: ss, server: s.example, port: 8388, cipher: aes-128-gcm, password: p, "
         "plugin: obfs, plugin-opts: {mode: tls, host: bing.com}, udp: true}",
         "Shadowsocks", true},
        {"{name: a, type: ss, server: s.example, port: 443, cipher: aes-128-gcm, password: p, "
         "plugin: v2ray-plugin, plugin-opts: {mode: websocket, tls: true, host: h.example, path: "
         "/v, mux: true, headers: {X-A: b}}}",
         "Shadowsocks", false},
        {"{name: a, type: socks5, server: 10.0.0.1, port: 1080, tls: true, skip-cert-verify: "
         "true}",
         "Socks5", false},
        {"{name: a, type: trojan, server: t.example, port: 443, password: p, network: ws, "
         "ws-opts: {path: /t, headers: {Host: cdn.example}}}",
         "Trojan", false},
        {"{name: a, type: trojan, server: t.example, port: 443, password: p, network: grpc, "
         "grpc-opts: {grpc-service-name: tun}, udp: true}",
         "Trojan", true},
        {"{name: a, type: vmess, server: v.example, port: 443, uuid: "
         "b831381d-6324-4d53-ad4f-8cda48b30811, alterId: 0, cipher: auto, tls: true, "
         "servername: v.example, network: ws, ws-opts: {path: /v, max-early-data: 2048, "
         "early-data-header-name: Sec-WebSocket-Protocol}, udp: true}",
         "Vmess", true},
        {"{name: a, type: vmess, server: v.example, port: 443, uuid: "
         "B831381D6324-4D53-AD4F-8CDA48B30811, alterId: '64', cipher: chacha20-poly1305, "
         "network: h2, h2-opts: {host: [v.example], path: /}}",
         "Vmess", false},
        {"{name: a, type: vmess, server: v.example, port: 80, uuid: "
         "b831381d-6324-4d53-ad4f-8cda48b30811, cipher: none, network: http, http-opts: "
         "{method: GET, path: [/a, /b], headers: {Host: [a.example, b.example]}}}",
         "Vmess", false},
        {"{name: a, type: vmess, server: v.example, port: 80, uuid: "
         "b831381d-6324-4d53-ad4f-8cda48b30811, network: ws, ws-path: /old, ws-headers: {Host: "
         "h.example}}",
         "Vmess", false},
        {"{name: a, type: vless, server: l.example, port: 443, uuid: "
         "b831381d-6324-4d53-ad4f-8cda48b30811, tls: true, network: grpc, grpc-opts: "
         "{grpc-service-name: g}, udp: true}",
         "Vless", true},
    };
    for (const auto& r : rows) {
        const auto ob = makeOutbound(YAML::Load(r.yaml));
        // Null is a legitimate answer for a type the factory does not build, so this has to stop
        // the test before the lines below dereference the pointer. The YAML is printed because the
        // rows share the name "a" and could not be told apart otherwise.
        ASSERT_TRUE(ob) << r.yaml;
        EXPECT_EQ(ob->typeName(), r.type) << r.yaml;
        EXPECT_EQ(ob->supportsUdp(), r.udp) << r.yaml;
        EXPECT_EQ(ob->name(), "a");
    }
}

// A type the factory does not build gives null, not an exception, so callers must check the result
// before using it. This differs from a map with no type at all, which is refused with a
// ConfigError.
TEST(ProtocolFactory, LeavesOtherTypesToTheCaller) {
    EXPECT_EQ(makeOutbound(YAML::Load("{name: r, type: ssr, server: x, port: 1}")), nullptr);
    // This map has no server or port, which would be an error for a type such as ss. Null is still
    // expected, so the type has to be looked at before those fields are required.
    EXPECT_EQ(makeOutbound(YAML::Load("{name: d, type: direct}")), nullptr);
}

// These proxies are well formed but need a feature the core lacks, so makeOutbound must return a
// placeholder and not throw. The line between the two outcomes is fine: v2ray-plugin with mode
// quic gives a placeholder here, while obfs without a mode is a ConfigError in the next test.
TEST(ProtocolFactory, ExtensionsItDoesNotSpeakFailEveryConnectionInsteadOfTheProfile) {
    // The three prefixes are valid proxies left open after a comma. A row adds the keys under test
    // and the closing brace, so the added keys are the sole cause of the outcome.
    const std::string vless =
        "{name: n, type: vless, server: s, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, ";
    const std::string trojan = "{name: n, type: trojan, server: s, port: 1, password: p, ";
    const std::string ss =
        "{name: n, type: ss, server: s, port: 1, cipher: aes-128-gcm, password: p, ";
    const struct {
        // An owning string, unlike in the other tables, because the text is joined at run time and
        // a plain pointer would dangle once the temporary was gone.
        std::string yaml;
        // The bare reason, without the proxy "..." prefix that ConfigError messages carry; the
        // name is checked separately through name().
        const char* reason;
    } rows[] = {
        {vless + "flow: xtls-rprx-vision}", "flow 'xtls-rprx-vision' is not supported"},
        {vless + "tls: true, reality-opts: {public-key: k, short-id: a1}}",
         "reality-opts is not supported"},
        {trojan + "reality-opts: {public-key: k}}", "reality-opts is not supported"},
        {trojan + "network: quic}", "network 'quic' is not supported"},
        {trojan + "network: ws, ws-opts: {path: /u, v2ray-http-upgrade: true}}",
         "v2ray-http-upgrade is not supported"},
        {ss + "plugin: shadow-tls, plugin-opts: {host: cloud.example, password: x}}",
         "plugin 'shadow-tls' is not supported"},
        {ss + "plugin: v2ray-plugin, plugin-opts: {mode: quic}}",
         "v2ray-plugin mode 'quic' is not supported"},
    };
    for (const auto& r : rows) {
        const auto ob = makeOutbound(YAML::Load(r.yaml));
        // The cast gives null both for an empty result and for a working outbound, so the one
        // assertion below catches either. The pointer is borrowed from ob and is valid only while
        // ob lives.
        const auto* u = dynamic_cast<const clash::UnsupportedOutbound*>(ob.get());
        ASSERT_NE(u, nullptr) << r.yaml;
        EXPECT_EQ(u->reason(), r.reason);
        EXPECT_EQ(u->name(), "n");
    }
    // An empty flow is plain VLESS.
    EXPECT_EQ(dynamic_cast<const clash::UnsupportedOutbound*>(
                  makeOutbound(YAML::Load(vless + "flow: ''}")).get()),
              nullptr);
}

// The rows mark the edges of what is accepted. Ports 0 and 65536 fail, being just outside 1 to
// 65535. For alterId, -1 is a range error but "many" is not a number, and 1e9 is not taken as a
// whole number for max-early-data. An empty password or server counts as missing. The shortened
// uuid has 30 hex digits where 32 are needed. For SOCKS5, a username without a password and a
// password without a username both fail.
TEST(ProtocolFactory, RefusesUnusableProxiesNamingThem) {
    struct Row {
        const char* yaml;
        // The whole text of what(), not a fragment. Bad values are quoted as written, so port 80x
        // shows as "80x", while a list has no text of its own and shows as "". The last two rows
        // cannot name a proxy, since one has no name and the other is not a map.
        const char* message;
    } rows[] = {
        {"{name: HK 01, type: ss, server: s, port: 1, cipher: rc4-md5, password: p}",
         "proxy \"HK 01\": unknown cipher \"rc4-md5\""},
        {"{name: HK 01, type: ss, server: s, port: 1, cipher: aes-128-gcm}",
         "proxy \"HK 01\": missing password"},
        {"{name: HK 01, type: ss, server: s, port: 1, cipher: aes-128-gcm, password: ''}",
         "proxy \"HK 01\": missing password"},
        {"{name: HK 01, type: ss, server: s, port: 1, password: p}",
         "proxy \"HK 01\": missing cipher"},
        {"{name: HK 01, type: ss, server: s, port: 0, cipher: aes-128-gcm, password: p}",
         "proxy \"HK 01\": bad port \"0\""},
        {"{name: HK 01, type: ss, server: s, port: 65536, cipher: aes-128-gcm, password: p}",
         "proxy \"HK 01\": bad port \"65536\""},
        {"{name: HK 01, type: ss, server: s, port: -1, cipher: aes-128-gcm, password: p}",
         "proxy \"HK 01\": bad port \"-1\""},
        {"{name: HK 01, type: ss, server: s, port: 80x, cipher: aes-128-gcm, password: p}",
         "proxy \"HK 01\": bad port \"80x\""},
        {"{name: HK 01, type: ss, server: s, port: [1], cipher: aes-128-gcm, password: p}",
         "proxy \"HK 01\": bad port \"\""},
        {"{name: HK 01, type: ss, server: s, cipher: aes-128-gcm, password: p}",
         "proxy \"HK 01\": missing port"},
        {"{name: HK 01, type: ss, port: 1, cipher: aes-128-gcm, password: p}",
         "proxy \"HK 01\": missing server"},
        {"{name: HK 01, type: ss, server: '', port: 1, cipher: aes-128-gcm, password: p}",
         "proxy \"HK 01\": missing server"},
        {"{name: HK 01, type: ss, server: s, port: 1, cipher: aes-128-gcm, password: p, plugin: "
         "obfs}",
         "proxy \"HK 01\": obfs mode \"\" is not supported (http or tls)"},
        {"{name: HK 01, type: ss, server: s, port: 1, cipher: aes-128-gcm, password: p, plugin: "
         "obfs, plugin-opts: [http]}",
         "proxy \"HK 01\": \"plugin-opts\" must be a map"},
        {"{name: HK 01, type: ss, server: s, port: 1, cipher: aes-128-gcm, password: p, udp: "
         "maybe}",
         "proxy \"HK 01\": \"udp\" must be true or false"},
        {"{name: T, type: trojan, server: s, port: 1}", "proxy \"T\": missing password"},
        {"{name: T, type: trojan, server: s, port: 1, password: p, network: ws, ws-opts: "
         "{path: [a]}}",
         "proxy \"T\": \"ws-opts.path\" must be text"},
        {"{name: T, type: trojan, server: s, port: 1, password: p, network: ws, ws-opts: "
         "{headers: [a]}}",
         "proxy \"T\": \"ws-opts.headers\" must be a map"},
        {"{name: T, type: trojan, server: s, port: 1, password: p, network: ws, ws-opts: 7}",
         "proxy \"T\": \"ws-opts\" must be a map"},
        {"{name: V, type: vmess, server: s, port: 1}", "proxy \"V\": missing uuid"},
        {"{name: V, type: vmess, server: s, port: 1, uuid: not-a-uuid}",
         "proxy \"V\": bad uuid \"not-a-uuid\""},
        {"{name: V, type: vmess, server: s, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b308}",
         "proxy \"V\": bad uuid \"b831381d-6324-4d53-ad4f-8cda48b308\""},
        {"{name: V, type: vmess, server: s, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, "
         "cipher: aes-256-cfb}",
         "proxy \"V\": unknown cipher \"aes-256-cfb\""},
        {"{name: V, type: vmess, server: s, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, "
         "alterId: -1}",
         "proxy \"V\": \"alterId\" must be from 0 to 65535"},
        {"{name: V, type: vmess, server: s, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, "
         "alterId: many}",
         "proxy \"V\": \"alterId\" must be a whole number"},
        {"{name: V, type: vmess, server: s, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, "
         "network: ws, ws-opts: {max-early-data: 1e9}}",
         "proxy \"V\": \"ws-opts.max-early-data\" must be a whole number"},
        {"{name: V, type: vmess, server: s, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, "
         "network: h2, h2-opts: {host: h}}",
         "proxy \"V\": \"h2-opts.host\" must be a list"},
        {"{name: V, type: vmess, server: s, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, "
         "network: http, http-opts: {headers: {Host: h}}}",
         "proxy \"V\": \"http-opts.headers\" must map text to lists of text"},
        {"{name: T, type: trojan, server: s, port: 1, password: p, alpn: h2}",
         "proxy \"T\": \"alpn\" must be a list"},
        {"{name: S, type: socks5, server: s, port: 1, username: u}",
         "proxy \"S\": missing password"},
        {"{name: S, type: socks5, server: s, port: 1, password: p}",
         "proxy \"S\": password without username"},
        {"{name: H, type: http, server: s, port: 1, username: u}", "proxy \"H\": missing password"},
        {"{name: H, type: http, server: s, port: 1, tls: sometimes}",
         "proxy \"H\": \"tls\" must be true or false"},
        {"{name: X, server: s, port: 1}", "proxy \"X\": missing type"},
        {"{type: ss, server: s, port: 1}", "a proxy has no name"},
        {"[1, 2]", "a proxy must be a map"},
    };
    for (const auto& r : rows) {
        try {
            // Reaching the next line means the proxy was accepted or left to the caller, and both
            // are failures here. ADD_FAILURE does not end the test, so the remaining rows still
            // run. An exception of another type is not caught below and would end the loop early.
            makeOutbound(YAML::Load(r.yaml));
            ADD_FAILURE() << "accepted: " << r.yaml;
        } catch (const ConfigError& e) {
            // Compares characters; EXPECT_EQ on two C strings would compare their addresses.
            EXPECT_STREQ(e.what(), r.message) << r.yaml;
        }
    }
    // Over-long SOCKS5 credentials cannot be sent.
    const std::string longUser(256, 'u');
    // SOCKS5 sends the username length in a single byte, so 255 is the longest possible and 256
    // the first that cannot fit. The password is short, leaving the username as the cause. Only
    // the exception type is checked, so the wording may change.
    EXPECT_THROW(makeOutbound(YAML::Load("{name: S, type: socks5, server: s, port: 1, username: " +
                                         longUser + ", password: p}")),
                 ConfigError);
}
