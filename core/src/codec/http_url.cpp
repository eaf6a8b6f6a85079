#include "codec/http_url.h"

#include <charconv>

namespace clash {

std::string HttpUrl::authority() const {
    const bool v6 = host.find(':') != std::string::npos;
    std::string out = v6 ? "[" + host + "]" : host;
    if ((tls && port != 443) || (!tls && port != 80))
        out += ":" + std::to_string(port);
    return out;
}

bool parseHttpUrl(std::string_view url, HttpUrl& out) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos)
        return false;
    const std::string_view scheme = url.substr(0, sep);
    if (scheme == "https") {
        out.tls = true;
        out.port = 443;
    } else if (scheme == "http") {
        out.tls = false;
        out.port = 80;
    } else {
        return false;
    }
    std::string_view rest = url.substr(sep + 3);
    const auto slash = rest.find_first_of("/?#");
    std::string_view auth = rest.substr(0, slash);
    out.target = "/";
    if (slash != std::string_view::npos) {
        std::string_view p = rest.substr(slash);
        if (const auto h = p.find('#'); h != std::string_view::npos)
            p = p.substr(0, h);
        out.target = p.empty() || p.front() != '/' ? "/" + std::string(p) : std::string(p);
    }
    if (const auto at = auth.rfind('@'); at != std::string_view::npos)
        auth.remove_prefix(at + 1);
    std::string_view host = auth;
    if (!auth.empty() && auth.front() == '[') {
        const auto close = auth.find(']');
        if (close == std::string_view::npos)
            return false;
        host = auth.substr(1, close - 1);
        auth.remove_prefix(close + 1);
        if (!auth.empty() && auth.front() != ':')
            return false;
        if (!auth.empty())
            auth.remove_prefix(1);
        else
            auth = {};
    } else if (const auto colon = auth.rfind(':'); colon != std::string_view::npos) {
        host = auth.substr(0, colon);
        auth = auth.substr(colon + 1);
    } else {
        auth = {};
    }
    if (!auth.empty()) {
        unsigned v = 0;
        auto [p, ec] = std::from_chars(auth.data(), auth.data() + auth.size(), v);
        if (ec != std::errc() || p != auth.data() + auth.size() || v == 0 || v > 65535)
            return false;
        out.port = static_cast<std::uint16_t>(v);
    }
    out.host = std::string(host);
    return !out.host.empty();
}

}  // namespace clash
