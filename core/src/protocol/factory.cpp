/*
 * Turns one YAML proxy map into the outbound for its `type`, checking the fields on the way.
 * makeOutbound settles the name first, so that Fields can put it into each later complaint, then
 * fills the options of the chosen protocol and moves them into the new object. The first unusable
 * field ends the work with a ConfigError, so no half-configured outbound is returned.
 */
#include "protocol/factory.h"
#include "config/config_error.h"

#include "codec/shadowsocks.h"
#include "protocol/http_outbound.h"
#include "protocol/shadowsocks_outbound.h"
#include "protocol/socks5_outbound.h"
#include "protocol/trojan_outbound.h"

#include <yaml-cpp/yaml.h>

#include <charconv>

namespace clash::protocol {

namespace {

// Reads the fields of one proxy map, naming the proxy in every complaint.
class Fields {
public:
    // Keeps a reference to the node, which must outlive this object. Because the reference is
    // const, looking up a missing key does not add it to the map.
    Fields(const YAML::Node& node, std::string name) : node_(node), name_(std::move(name)) {}

    [[noreturn]] void fail(const std::string& what) const {
        throw ConfigError("proxy \"" + name_ + "\": " + what);
    }

    bool has(const char* key) const {
        const auto v = node_[key];
        return v && !v.IsNull();
    }

    // Only a missing or null key counts as absent, so `password: ""` passes even when required;
    // callers that need text test for empty again. Scalars come back as written, so an unquoted
    // 12345 is a valid password.
    std::string string(const char* key, bool required) const {
        const auto v = node_[key];
        // `!v` must be tested first, because yaml-cpp throws its own exception when IsNull is
        // asked of a missing key.
        if (!v || v.IsNull()) {
            if (required)
                fail(std::string("missing ") + key);
            return {};
        }
        if (!v.IsScalar())
            fail(std::string("\"") + key + "\" must be text");
        return v.Scalar();
    }

    bool boolean(const char* key, bool fallback) const {
        const auto v = node_[key];
        if (!v || v.IsNull())
            return fallback;
        bool out = false;
        // decode reports a bad value by its result, which lets the complaint name the proxy. It
        // also takes YAML spellings such as `yes` and `off`.
        if (!v.IsScalar() || !YAML::convert<bool>::decode(v, out))
            fail(std::string("\"") + key + "\" must be true or false");
        return out;
    }

    std::uint16_t port() const {
        const auto v = node_["port"];
        if (!v || v.IsNull())
            fail("missing port");
        // A list or map becomes empty text here and is refused below as a bad port.
        const std::string text = v.IsScalar() ? v.Scalar() : std::string();
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // The whole text must be a decimal number: "443x" stops before the end, "-1" does not
        // parse as unsigned, 99999999999 overflows, and 70000 parses but is out of range. The cast
        // below therefore cannot truncate.
        if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 1 ||
            value > 65535)
            fail("bad port \"" + text + "\"");
        return static_cast<std::uint16_t>(value);
    }

    ServerAddress server() const {
        ServerAddress s;
        s.host = string("server", true);
        if (s.host.empty())
            fail("missing server");
        s.port = port();
        return s;
    }

    std::vector<std::string> stringList(const char* key) const {
        std::vector<std::string> out;
        const auto v = node_[key];
        if (!v || v.IsNull())
            return out;
        if (!v.IsSequence())
            fail(std::string("\"") + key + "\" must be a list");
        for (const auto& item : v) {
            if (!item.IsScalar())
                fail(std::string("\"") + key + "\" must be a list of text");
            out.push_back(item.Scalar());
        }
        return out;
    }

    // RFC 1929 and Basic auth both need the pair; SOCKS5 limits each to 255 bytes.
    void credentials(std::string& user, std::string& password, bool socksLimits) const {
        user = string("username", false);
        password = string("password", false);
        // Both empty is accepted and means no authentication; one without the other is refused.
        if (user.empty() && !password.empty())
            fail("password without username");
        if (!user.empty() && password.empty())
            fail("missing password");
        // size() counts bytes, not characters, so a name in UTF-8 reaches the limit sooner. 255
        // passes, 256 does not.
        if (socksLimits && (user.size() > 255 || password.size() > 255))
            fail("username and password must be at most 255 bytes");
    }

    TlsOptions tls() const {
        TlsOptions t;
        t.sni = string("sni", false);
        // `servername` is a second spelling, read only when `sni` is absent or empty.
        if (t.sni.empty())
            t.sni = string("servername", false);
        t.skipCertVerify = boolean("skip-cert-verify", false);
        t.alpn = stringList("alpn");
        return t;
    }

private:
    const YAML::Node& node_;
    std::string name_;
};

}  // namespace

std::unique_ptr<Outbound> makeOutbound(const YAML::Node& node) {
    if (!node.IsMap())
        throw ConfigError("a proxy must be a map");
    const auto nameNode = node["name"];
    // Checked by hand because Fields needs the name before it can complain about anything.
    if (!nameNode || !nameNode.IsScalar() || nameNode.Scalar().empty())
        throw ConfigError("a proxy has no name");
    const std::string name = nameNode.Scalar();
    const Fields f(node, name);
    const std::string type = f.string("type", true);

    if (type == "http") {
        HttpOutbound::Options o;
        o.server = f.server();
        f.credentials(o.username, o.password, false);
        o.tls = f.boolean("tls", false);
        // Read even when `tls` is false, so a malformed `alpn` still refuses the proxy.
        o.tlsOptions = f.tls();
        return std::make_unique<HttpOutbound>(name, std::move(o));
    }
    if (type == "socks5") {
        Socks5Outbound::Options o;
        o.server = f.server();
        f.credentials(o.username, o.password, true);
        o.udp = f.boolean("udp", false);
        // Refused rather than ignored, since the user would otherwise get an unencrypted
        // connection while asking for TLS. An explicit `tls: false` passes.
        if (f.boolean("tls", false))
            f.fail("tls is not supported for socks5");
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
        if (!f.string("plugin", false).empty())
            f.fail("plugins are not supported");
        return std::make_unique<ShadowsocksOutbound>(name, std::move(o));
    }
    if (type == "trojan") {
        TrojanOutbound::Options o;
        o.server = f.server();
        o.password = f.string("password", true);
        if (o.password.empty())
            f.fail("missing password");
        // Trojan has no `tls` switch here; only the details of its TLS are configurable.
        o.tls = f.tls();
        o.udp = f.boolean("udp", false);
        const std::string network = f.string("network", false);
        if (!network.empty() && network != "tcp")
            f.fail("network \"" + network + "\" is not supported");
        return std::make_unique<TrojanOutbound>(name, std::move(o));
    }
    // Only an unknown type gets here; bad fields of a known type have thrown already.
    return nullptr;
}

}  // namespace clash::protocol
