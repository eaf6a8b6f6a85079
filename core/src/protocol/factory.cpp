#include "protocol/factory.h"
#include "config/config_error.h"

#include "codec/shadowsocks.h"
#include "codec/vmess.h"
#include "outbound/unsupported.h"
#include "protocol/http_outbound.h"
#include "protocol/proxy_fields.h"
#include "protocol/shadowsocks_outbound.h"
#include "protocol/socks5_outbound.h"
#include "protocol/trojan_outbound.h"
#include "protocol/vless_outbound.h"
#include "protocol/vmess_outbound.h"

#include <yaml-cpp/yaml.h>

#include <optional>

namespace clash::protocol {

namespace {

// `network` and its options, and TLS (always on for Trojan).
StreamLayers readLayers(const ProxyFields& f, bool tlsAlways) {
    StreamLayers l;
    l.tls = tlsAlways || f.boolean("tls", false);
    l.tlsOptions = f.tls();
    const std::string network = f.string("network", false);
    if (network.empty() || network == "tcp") {
        l.network = Network::Tcp;
    } else if (network == "ws") {
        l.network = Network::Ws;
        const ProxyFields ws = f.nested("ws-opts");
        // ws-path and ws-headers: the older spelling, used when ws-opts does not say.
        l.ws.path = ws.has("path") ? ws.string("path", false) : f.string("ws-path", false);
        if (l.ws.path.empty())
            l.ws.path = "/";
        l.ws.headers = ws.has("headers") ? ws.stringMap("headers") : f.stringMap("ws-headers");
        l.ws.maxEarlyData = static_cast<std::size_t>(ws.integer("max-early-data", 0, 65536, 0));
        if (ws.has("early-data-header-name"))
            l.ws.earlyDataHeader = ws.string("early-data-header-name", false);
    } else if (network == "h2") {
        l.network = Network::H2;
        const ProxyFields h2 = f.nested("h2-opts");
        l.h2.hosts = h2.stringList("host");
        if (h2.has("path"))
            l.h2.path = h2.string("path", false);
    } else if (network == "http") {
        l.network = Network::Http;
        const ProxyFields http = f.nested("http-opts");
        if (http.has("method"))
            l.http.method = http.string("method", false);
        if (http.has("path"))
            l.http.paths = http.stringList("path");
        if (l.http.paths.empty())
            l.http.paths = {"/"};
        l.http.headers = http.listMap("headers");
    } else if (network == "grpc") {
        l.network = Network::Grpc;
        const ProxyFields grpc = f.nested("grpc-opts");
        if (grpc.has("grpc-service-name"))
            l.grpc.serviceName = grpc.string("grpc-service-name", false);
    } else {
        f.fail("network \"" + network + "\" is not supported");
    }
    return l;
}

// `plugin` and `plugin-opts`: simple-obfs (mode http or tls) or v2ray-plugin (websocket).
ShadowsocksOutbound::Plugin readSsPlugin(const ProxyFields& f) {
    using Kind = ShadowsocksOutbound::Plugin::Kind;
    ShadowsocksOutbound::Plugin p;
    const std::string plugin = f.string("plugin", false);
    if (plugin.empty())
        return p;
    const ProxyFields opts = f.nested("plugin-opts");
    if (opts.has("host"))
        p.host = opts.string("host", false);
    const std::string mode = opts.string("mode", false);
    if (plugin == "obfs") {
        if (mode == "http")
            p.kind = Kind::ObfsHttp;
        else if (mode == "tls")
            p.kind = Kind::ObfsTls;
        else
            f.fail("obfs mode \"" + mode + "\" is not supported (http or tls)");
        return p;
    }
    if (plugin == "v2ray-plugin") {
        if (!mode.empty() && mode != "websocket")
            f.fail("v2ray-plugin mode \"" + mode + "\" is not supported (websocket)");
        p.kind = Kind::V2ray;
        p.mux = opts.boolean("mux", false);
        p.layers.network = Network::Ws;
        p.layers.tls = opts.boolean("tls", false);
        p.layers.tlsOptions.sni = p.host;
        p.layers.tlsOptions.skipCertVerify = opts.boolean("skip-cert-verify", false);
        if (opts.has("path"))
            p.layers.ws.path = opts.string("path", false);
        p.layers.ws.headers = opts.stringMap("headers");
        p.layers.ws.headers.emplace_back("Host", p.host);
        return p;
    }
    f.fail("plugin \"" + plugin + "\" is not supported");
}

codec::vmess::Bytes16 readUuid(const ProxyFields& f) {
    const std::string text = f.string("uuid", true);
    const auto uuid = codec::vmess::parseUuid(text);
    if (!uuid)
        f.fail("bad uuid \"" + text + "\"");
    return *uuid;
}

std::unique_ptr<ProxyOutbound> makeVmess(const std::string& name, const ProxyFields& f) {
    VmessOutbound::Options o;
    o.server = f.server();
    o.uuid = readUuid(f);
    o.alterId = static_cast<std::size_t>(f.integer("alterId", 0, 65535, 0));
    const std::string cipher = f.has("cipher") ? f.string("cipher", false) : "auto";
    if (cipher == "auto") {
        // AES with hardware support on the machines the client runs on; v2ray pads "auto".
        o.security = codec::vmess::Security::Aes128Gcm;
        o.padding = true;
    } else if (cipher == "aes-128-gcm") {
        o.security = codec::vmess::Security::Aes128Gcm;
    } else if (cipher == "chacha20-poly1305") {
        o.security = codec::vmess::Security::Chacha20Poly1305;
    } else if (cipher == "none") {
        o.security = codec::vmess::Security::None;
    } else {
        f.fail("unknown cipher \"" + cipher + "\"");
    }
    o.layers = readLayers(f, false);
    o.udp = f.boolean("udp", false);
    return std::make_unique<VmessOutbound>(name, std::move(o));
}

std::unique_ptr<ProxyOutbound> makeVless(const std::string& name, const ProxyFields& f) {
    VlessOutbound::Options o;
    o.server = f.server();
    o.uuid = readUuid(f);
    o.layers = readLayers(f, false);
    o.udp = f.boolean("udp", false);
    return std::make_unique<VlessOutbound>(name, std::move(o));
}

std::unique_ptr<ProxyOutbound> makeProxy(const std::string& name, const ProxyFields& f) {
    const std::string type = f.string("type", true);
    if (type == "http") {
        HttpOutbound::Options o;
        o.server = f.server();
        f.credentials(o.username, o.password, false);
        o.tls = f.boolean("tls", false);
        o.tlsOptions = f.tls();
        return std::make_unique<HttpOutbound>(name, std::move(o));
    }
    if (type == "socks5") {
        Socks5Outbound::Options o;
        o.server = f.server();
        f.credentials(o.username, o.password, true);
        o.udp = f.boolean("udp", false);
        o.tls = f.boolean("tls", false);
        o.tlsOptions = f.tls();
        return std::make_unique<Socks5Outbound>(name, std::move(o));
    }
    if (type == "ss") {
        ShadowsocksOutbound::Options o;
        o.server = f.server();
        const std::string cipher = f.string("cipher", true);
        const auto parsed = codec::parseSsCipher(cipher);
        if (!parsed)
            f.fail("unknown cipher \"" + cipher + "\"");
        o.cipher = *parsed;
        o.password = f.string("password", true);
        if (o.password.empty())
            f.fail("missing password");
        o.udp = f.boolean("udp", false);
        o.plugin = readSsPlugin(f);
        return std::make_unique<ShadowsocksOutbound>(name, std::move(o));
    }
    if (type == "trojan") {
        TrojanOutbound::Options o;
        o.server = f.server();
        o.password = f.string("password", true);
        if (o.password.empty())
            f.fail("missing password");
        o.layers = readLayers(f, true);
        o.udp = f.boolean("udp", false);
        return std::make_unique<TrojanOutbound>(name, std::move(o));
    }
    if (type == "vmess")
        return makeVmess(name, f);
    if (type == "vless")
        return makeVless(name, f);
    return nullptr;
}

// What a proxy of a kind built here asks for that this core does not speak, if anything.
std::optional<std::string> missingFeature(const std::string& type, const ProxyFields& f) {
    if (type == "ss") {
        const std::string plugin = f.string("plugin", false);
        if (!plugin.empty() && plugin != "obfs" && plugin != "v2ray-plugin")
            return "plugin '" + plugin + "'";
        const std::string mode =
            plugin == "v2ray-plugin" ? f.nested("plugin-opts").string("mode", false) : "";
        if (!mode.empty() && mode != "websocket")
            return "v2ray-plugin mode '" + mode + "'";
        return std::nullopt;
    }
    if (type != "vless" && type != "vmess" && type != "trojan")
        return std::nullopt;
    if (type == "vless") {
        const std::string flow = f.string("flow", false);
        if (!flow.empty())
            return "flow '" + flow + "'";
    }
    if (f.has("reality-opts"))
        return "reality-opts";
    const std::string network = f.string("network", false);
    if (!network.empty() && network != "tcp" && network != "ws" && network != "h2" &&
        network != "http" && network != "grpc")
        return "network '" + network + "'";
    if (network == "ws" && f.nested("ws-opts").boolean("v2ray-http-upgrade", false))
        return "v2ray-http-upgrade";
    return std::nullopt;
}

}  // namespace

std::unique_ptr<Outbound> makeOutbound(const YAML::Node& node) {
    if (!node.IsMap())
        throw ConfigError("a proxy must be a map");
    const auto nameNode = node["name"];
    if (!nameNode || !nameNode.IsScalar() || nameNode.Scalar().empty())
        throw ConfigError("a proxy has no name");
    const std::string name = nameNode.Scalar();
    const ProxyFields f(node, name);
    const std::string type = f.string("type", true);
    // Such a proxy is listed and fails every connection saying why, as one of a kind not built
    // here: subscriptions carry them beside nodes that work.
    if (auto feature = missingFeature(type, f))
        return std::make_unique<UnsupportedOutbound>(name, type, std::move(*feature));
    auto proxy = makeProxy(name, f);
    if (proxy)
        proxy->setDialerProxyName(f.string("dialer-proxy", false));
    return proxy;
}

}  // namespace clash::protocol
