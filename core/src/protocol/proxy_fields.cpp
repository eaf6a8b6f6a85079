#include "protocol/proxy_fields.h"

#include "config/config_error.h"

#include <yaml-cpp/yaml.h>

#include <charconv>

namespace clash::protocol {

ProxyFields::ProxyFields(YAML::Node node, std::string proxyName, std::string prefix)
    : node_(std::move(node)), name_(std::move(proxyName)), prefix_(std::move(prefix)) {}

void ProxyFields::fail(const std::string& what) const {
    throw ConfigError("proxy \"" + name_ + "\": " + what);
}

bool ProxyFields::has(const char* key) const {
    if (!node_.IsMap())
        return false;
    const auto v = node_[key];
    return v && !v.IsNull();
}

std::string ProxyFields::string(const char* key, bool required) const {
    if (!has(key)) {
        if (required)
            fail(std::string("missing ") + prefix_ + key);
        return {};
    }
    const auto v = node_[key];
    if (!v.IsScalar())
        fail(where(key) + " must be text");
    return v.Scalar();
}

bool ProxyFields::boolean(const char* key, bool fallback) const {
    if (!has(key))
        return fallback;
    const auto v = node_[key];
    bool out = false;
    if (!v.IsScalar() || !YAML::convert<bool>::decode(v, out))
        fail(where(key) + " must be true or false");
    return out;
}

long long ProxyFields::integer(const char* key, long long lo, long long hi,
                               long long fallback) const {
    if (!has(key))
        return fallback;
    const auto v = node_[key];
    const std::string text = v.IsScalar() ? v.Scalar() : std::string();
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        fail(where(key) + " must be a whole number");
    if (value < lo || value > hi)
        fail(where(key) + " must be from " + std::to_string(lo) + " to " + std::to_string(hi));
    return value;
}

std::uint16_t ProxyFields::port() const {
    if (!has("port"))
        fail("missing port");
    const auto v = node_["port"];
    const std::string text = v.IsScalar() ? v.Scalar() : std::string();
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 1 ||
        value > 65535)
        fail("bad port \"" + text + "\"");
    return static_cast<std::uint16_t>(value);
}

ServerAddress ProxyFields::server() const {
    ServerAddress s;
    s.host = string("server", true);
    if (s.host.empty())
        fail("missing server");
    s.port = port();
    return s;
}

std::vector<std::string> ProxyFields::stringList(const char* key) const {
    std::vector<std::string> out;
    if (!has(key))
        return out;
    const auto v = node_[key];
    if (!v.IsSequence())
        fail(where(key) + " must be a list");
    for (const auto& item : v) {
        if (!item.IsScalar())
            fail(where(key) + " must be a list of text");
        out.push_back(item.Scalar());
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> ProxyFields::stringMap(const char* key) const {
    std::vector<std::pair<std::string, std::string>> out;
    if (!has(key))
        return out;
    const auto v = node_[key];
    if (!v.IsMap())
        fail(where(key) + " must be a map");
    for (const auto& item : v) {
        if (!item.first.IsScalar() || !item.second.IsScalar())
            fail(where(key) + " must map text to text");
        out.emplace_back(item.first.Scalar(), item.second.Scalar());
    }
    return out;
}

std::vector<std::pair<std::string, std::vector<std::string>>> ProxyFields::listMap(
    const char* key) const {
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    if (!has(key))
        return out;
    const auto v = node_[key];
    if (!v.IsMap())
        fail(where(key) + " must be a map");
    for (const auto& item : v) {
        if (!item.first.IsScalar())
            fail(where(key) + " must map text to lists of text");
        std::vector<std::string> values;
        if (item.second.IsSequence()) {
            for (const auto& value : item.second) {
                if (!value.IsScalar())
                    fail(where(key) + " must map text to lists of text");
                values.push_back(value.Scalar());
            }
        } else {
            fail(where(key) + " must map text to lists of text");
        }
        out.emplace_back(item.first.Scalar(), std::move(values));
    }
    return out;
}

ProxyFields ProxyFields::nested(const char* key) const {
    if (!has(key))
        return ProxyFields(YAML::Node(YAML::NodeType::Map), name_, prefix_ + key + ".");
    const auto v = node_[key];
    if (!v.IsMap())
        fail(where(key) + " must be a map");
    return ProxyFields(v, name_, prefix_ + key + ".");
}

void ProxyFields::credentials(std::string& user, std::string& password, bool socksLimits) const {
    user = string("username", false);
    password = string("password", false);
    if (user.empty() && !password.empty())
        fail("password without username");
    if (!user.empty() && password.empty())
        fail("missing password");
    if (socksLimits && (user.size() > 255 || password.size() > 255))
        fail("username and password must be at most 255 bytes");
}

TlsOptions ProxyFields::tls() const {
    TlsOptions t;
    t.sni = string("sni", false);
    if (t.sni.empty())
        t.sni = string("servername", false);
    t.skipCertVerify = boolean("skip-cert-verify", false);
    t.alpn = stringList("alpn");
    return t;
}

}  // namespace clash::protocol
