/*
 * Builds the CONNECT request that asks an HTTP proxy for a tunnel and parses the head of its
 * answer. feed() runs the received bytes through a Beast parser and reports whether the head is
 * complete; the status, the reason and field() are meaningful once it returns Done. Bytes past
 * consumed then belong to the tunnel and stay with the caller.
 */
#include "codec/http_connect.h"

#include "codec/base64.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <cctype>

namespace clash::codec {

namespace http = boost::beast::http;

namespace {
std::string authority(const Destination& dest) {
    std::string host;
    if (dest.isDomain()) {
        host = dest.host;
    } else if (dest.ip.is_v6()) {
        // Appended piecewise: GCC 12 at -O3 warns falsely (-Wrestrict) on "[" + s + "]".
        host.push_back('[');
        // An IPv6 address needs brackets, or its own colons could not be told from the one before
        // the port.
        host.append(dest.ip.to_string());
        host.push_back(']');
    } else {
        host = dest.ip.to_string();
    }
    host.push_back(':');
    host.append(std::to_string(dest.port));
    return host;
}
}  // namespace

// Sizes are compared first because std::equal reads as many characters from b as a has.
bool sameFieldName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string httpConnectRequest(const Destination& dest, std::string_view user,
                               std::string_view password) {
    const std::string target = authority(dest);
    std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    // An empty user means no authentication, even with a password set. User u and password p are
    // sent as dTpw, the Base64 of u:p.
    if (!user.empty()) {
        std::string cred(user);
        cred += ':';
        cred += password;
        req += "Proxy-Authorization: Basic " + base64(cred) + "\r\n";
    }
    req += "\r\n";
    return req;
}

struct HttpResponseHead::Impl {
    http::response_parser<http::empty_body> parser;
};

HttpResponseHead::HttpResponseHead() : impl_(std::make_unique<Impl>()) {
    impl_->parser.header_limit(16 * 1024);
    // A successful answer to CONNECT has no body whatever its fields say.
    impl_->parser.skip(true);
    impl_->parser.eager(false);
}

HttpResponseHead::~HttpResponseHead() = default;

HttpResponseHead::Status HttpResponseHead::feed(std::span<const std::uint8_t> in,
                                                std::size_t& consumed) {
    consumed = 0;
    boost::system::error_code ec;
    // The parser keeps no copy of bytes it has not consumed, so after NeedMore the caller has to
    // offer those again with the new ones behind them.
    consumed = impl_->parser.put(boost::asio::buffer(in.data(), in.size()), ec);
    if (ec == http::error::need_more)
        return Status::NeedMore;
    if (ec)
        return Status::Invalid;
    if (!impl_->parser.is_header_done())
        return Status::NeedMore;
    const auto& msg = impl_->parser.get();
    status_ = static_cast<int>(msg.result_int());
    reason_ = std::string(msg.reason());
    return Status::Done;
}

std::string HttpResponseHead::field(std::string_view name) const {
    const auto& msg = impl_->parser.get();
    const auto it = msg.find(boost::beast::string_view(name.data(), name.size()));
    return it == msg.end() ? std::string() : std::string(it->value());
}

}  // namespace clash::codec
