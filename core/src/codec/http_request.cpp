/*
 * Parses HTTP proxy requests, works out where they go, and writes the head that is sent upstream.
 * HttpMessageReader wraps a Beast parser for either requests or responses; its callbacks keep the
 * request head or the status code and let body bytes pass uncopied. A finished request head goes
 * to parseProxyTarget, which yields the destination and the origin-form path, and that path goes
 * with the same head into forwardHead. The keepAlive flag used there is filled in by put when the
 * header completes.
 */
#include "codec/http_request.h"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <variant>

namespace clash {

namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // std::tolower is undefined for negative values, so each char goes through unsigned
               // char first.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool parsePort(std::string_view s, std::uint16_t& port) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The digits must reach the end of the text, so "80x" fails, as do an empty string, a sign, 0
    // and 65536.
    if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v == 0 || v > 65535)
        return false;
    port = static_cast<std::uint16_t>(v);
    return true;
}

// Splits "host:port" / "[v6]:port" / "host" (default port).
bool splitAuthority(std::string_view auth, std::uint16_t defaultPort, std::string_view& host,
                    std::uint16_t& port) {
    if (auth.empty())
        return false;
    if (auth.front() == '[') {
        // For "[::1]:443" the bracket closes at index 4, so the host is "::1" and the rest is
        // ":443".
        const auto close = auth.find(']');
        if (close == std::string_view::npos)
            return false;
        host = auth.substr(1, close - 1);
        const auto rest = auth.substr(close + 1);
        if (rest.empty()) {
            port = defaultPort;
            // A default of 0 means that the port is mandatory, which is how CONNECT targets are
            // parsed.
            return defaultPort != 0;
        }
        return rest.front() == ':' && parsePort(rest.substr(1), port);
    }
    // Whatever follows the last colon must be a port: "example.com:" fails because its port is
    // empty.
    const auto colon = auth.rfind(':');
    if (colon == std::string_view::npos) {
        host = auth;
        port = defaultPort;
        return defaultPort != 0;
    }
    host = auth.substr(0, colon);
    return parsePort(auth.substr(colon + 1), port);
}

// Beast's basic_parser does the framing and reports each piece through these hooks. Responses
// carry a head too, although their fields are not stored, so that the same visitor code compiles
// for both kinds.
template <bool IsRequest>
class Parser final : public http::basic_parser<IsRequest> {
public:
    HttpRequestHead head;
    int status = 0;

private:
    void on_request_impl(http::verb, boost::beast::string_view method,
                         boost::beast::string_view target, int version, error_code&) override {
        head.method.assign(method.data(), method.size());
        head.target.assign(target.data(), target.size());
        head.version = static_cast<unsigned>(version);
    }
    void on_response_impl(int code, boost::beast::string_view, int, error_code&) override {
        status = code;
    }
    void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                       error_code& ec) override {
        // Setting ec stops the parser with a fatal error, so a request with a 201st field is
        // refused.
        if (head.fields.size() >= 200) {
            ec = http::error::header_limit;
            return;
        }
        if constexpr (IsRequest)
            head.fields.emplace_back(std::string(name), std::string(value));
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view body, error_code&) override {
        // Returning the full size tells the parser that the bytes were taken; returning less would
        // make it offer the rest again.
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                   error_code&) override {
        return body.size();
    }
    void on_finish_impl(error_code&) override {}
};

}  // namespace

std::string_view HttpRequestHead::field(std::string_view name) const {
    // The returned view points into fields and is valid only as long as the head is not changed or
    // destroyed. An absent field and one with an empty value look the same to the caller.
    for (const auto& [k, v] : fields)
        if (iequals(k, name))
            return v;
    return {};
}

bool makeDestination(std::string_view host, std::uint16_t port, Destination& out) {
    // 253 characters is the longest host name that DNS allows in text form.
    if (host.empty() || host.size() > 253)
        return false;
    boost::system::error_code ec;
    const auto ip = boost::asio::ip::make_address(std::string(host), ec);
    // The port is written before a name's characters are checked, so out may be partly changed
    // when the result is false.
    out.port = port;
    if (!ec) {
        out.host.clear();
        out.ip = ip.is_v6() && ip.to_v6().is_v4_mapped()
                     ? boost::asio::ip::address(
                           boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6()))
                     : ip;
        return true;
    }
    for (char c : host) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes from 0x80 up are let through, which admits names written in UTF-8.
        if (!(std::isalnum(u) || c == '-' || c == '.' || c == '_' || u >= 0x80))
            return false;
    }
    out.host.assign(host);
    // Clears any address left in out by earlier use, since the name now identifies the
    // destination.
    out.ip = boost::asio::ip::address();
    return true;
}

bool parseProxyTarget(const HttpRequestHead& head, ProxyTarget& out) {
    std::string_view host;
    std::uint16_t port = 0;
    if (head.isConnect()) {
        if (!splitAuthority(head.target, 0, host, port))
            return false;
        out.originForm.clear();
        return makeDestination(host, port, out.destination);
    }
    std::string_view t = head.target;
    constexpr std::string_view scheme = "http://";
    if (t.size() < scheme.size() || !iequals(t.substr(0, scheme.size()), scheme))
        return false;
    t.remove_prefix(scheme.size());
    const auto pathStart = t.find_first_of("/?#");
    std::string_view auth = t.substr(0, pathStart);
    if (const auto at = auth.rfind('@'); at != std::string_view::npos)
        auth.remove_prefix(at + 1);
    if (!splitAuthority(auth, 80, host, port))
        return false;
    if (pathStart == std::string_view::npos) {
        out.originForm = "/";
    } else {
        std::string_view rest = t.substr(pathStart);
        if (const auto hash = rest.find('#'); hash != std::string_view::npos)
            rest = rest.substr(0, hash);
        out.originForm =
            rest.empty() || rest.front() != '/' ? "/" + std::string(rest) : std::string(rest);
    }
    return makeDestination(host, port, out.destination);
}

std::string forwardHead(const HttpRequestHead& head, std::string_view originForm) {
    std::string out;
    out.reserve(256);
    out += head.method;
    out += ' ';
    out += originForm;
    out += head.version == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
    for (const auto& [k, v] : head.fields) {
        // These fields concern only the connection between client and proxy, and Connection is
        // written anew below. The others keep their order and duplicates, including those that
        // give the body's length or encoding, so the body can follow unchanged.
        if (iequals(k, "Proxy-Connection") || iequals(k, "Proxy-Authorization") ||
            iequals(k, "Connection") || iequals(k, "Keep-Alive"))
            continue;
        out += k;
        out += ": ";
        out += v;
        out += "\r\n";
    }
    out += head.keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    out += "\r\n";
    return out;
}

struct HttpMessageReader::Impl {
    std::variant<Parser<true>, Parser<false>> parser;
    explicit Impl(Kind kind) {
        // The variant starts out holding its first alternative, the request parser, so only
        // responses need a switch.
        if (kind == Kind::Response)
            parser.emplace<Parser<false>>();
    }
};

HttpMessageReader::HttpMessageReader(Kind kind, std::uint32_t headerLimit, std::uint64_t bodyLimit)
    : impl_(std::make_unique<Impl>(kind)) {
    std::visit(
        [&](auto& p) {
            p.header_limit(headerLimit);
            p.body_limit(bodyLimit);
            // A put may stop at a boundary such as the end of the header with input left over, so
            // the caller has to offer the remaining bytes again.
            p.eager(false);
        },
        impl_->parser);
}

HttpMessageReader::~HttpMessageReader() = default;

std::size_t HttpMessageReader::put(std::string_view data, error_code& ec) {
    return std::visit(
        [&](auto& p) -> std::size_t {
            // Once a message is complete nothing more is used, and ec keeps the caller's value.
            // Bytes of a following message therefore stay with the caller.
            if (p.is_done())
                return 0;
            const bool before = p.is_header_done();
            const std::size_t n = p.put(boost::asio::const_buffer(data.data(), data.size()), ec);
            // True in just the one call that completes the header; Beast can judge keep-alive only
            // from that point on.
            if (!before && p.is_header_done())
                p.head.keepAlive = p.keep_alive();
            return n;
        },
        impl_->parser);
}

void HttpMessageReader::putEof(error_code& ec) {
    // Beast sets an error if the end comes inside a header or before a body of known length is
    // complete.
    std::visit([&](auto& p) { p.put_eof(ec); }, impl_->parser);
}

void HttpMessageReader::skipBody() {
    // Has to be called before the first put, because Beast requires this setting before it has
    // seen input.
    std::visit([&](auto& p) { p.skip(true); }, impl_->parser);
}

bool HttpMessageReader::headDone() const {
    return std::visit([](const auto& p) { return p.is_header_done(); }, impl_->parser);
}

bool HttpMessageReader::done() const {
    return std::visit([](const auto& p) { return p.is_done(); }, impl_->parser);
}

bool HttpMessageReader::keepAlive() const {
    // The header check comes first because Beast's keep_alive requires a complete header.
    return std::visit([](const auto& p) { return p.is_header_done() && p.keep_alive(); },
                      impl_->parser);
}

const HttpRequestHead& HttpMessageReader::head() const {
    // The reference points into the parser, so it must not outlive this reader.
    return std::visit([](const auto& p) -> const HttpRequestHead& { return p.head; },
                      impl_->parser);
}

int HttpMessageReader::status() const {
    return std::visit([](const auto& p) { return p.status; }, impl_->parser);
}

bool isNeedMore(const error_code& ec) {
    return ec == http::error::need_more;
}

}  // namespace clash
