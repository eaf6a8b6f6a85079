// Reads the fields of one proxy in a profile, naming the proxy (and the nested option, as in
// "ws-opts.path") in every complaint: a malformed field refuses the profile with a clear reason.
#pragma once

#include "protocol/tls_stream.h"
#include "protocol/transport.h"

#include <yaml-cpp/node/node.h>

#include <string>
#include <utility>
#include <vector>

namespace clash::protocol {

class ProxyFields {
public:
    ProxyFields(YAML::Node node, std::string proxyName, std::string prefix = {});

    [[noreturn]] void fail(const std::string& what) const;
    // `key` as the profile spells it, with the enclosing option's name in front.
    std::string where(const char* key) const { return "\"" + prefix_ + key + "\""; }

    bool has(const char* key) const;
    std::string string(const char* key, bool required) const;
    bool boolean(const char* key, bool fallback) const;
    long long integer(const char* key, long long lo, long long hi, long long fallback) const;
    std::uint16_t port() const;
    ServerAddress server() const;
    std::vector<std::string> stringList(const char* key) const;
    // A map of text to text, in the profile's order.
    std::vector<std::pair<std::string, std::string>> stringMap(const char* key) const;
    // A map of text to lists of text.
    std::vector<std::pair<std::string, std::vector<std::string>>> listMap(const char* key) const;
    // The nested map under `key` (absent: an empty map).
    ProxyFields nested(const char* key) const;

    // RFC 1929 and Basic auth both need the pair; SOCKS5 limits each to 255 bytes.
    void credentials(std::string& user, std::string& password, bool socksLimits) const;
    // sni (or servername), skip-cert-verify, alpn.
    TlsOptions tls() const;

private:
    YAML::Node node_;
    std::string name_;
    std::string prefix_;
};

}  // namespace clash::protocol
