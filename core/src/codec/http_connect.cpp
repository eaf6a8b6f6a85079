/*
 * Builds the CONNECT request for an upstream HTTP proxy and reads the head of the proxy's answer.
 * The request side formats the destination once and uses that text both as the target and as the
 * Host field. The response side keeps one Beast parser across calls to feed, so a header split
 * over several reads continues where it stopped. Status and reason are stored only once the whole
 * header has been parsed.
 */
#include "codec/http_connect.h"

#include <openssl/evp.h>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

namespace clash::codec {

namespace http = boost::beast::http;

namespace {
std::string base64(std::string_view in) {
    // Each started group of 3 bytes becomes 4 characters, so 4 input bytes give 4 * (6 / 3) = 8.
    // EVP_EncodeBlock also writes a NUL after them, which lands on the string's own terminator.
    std::string out(4 * ((in.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(in.data()),
                                  static_cast<int>(in.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string authority(const Destination& dest) {
    std::string host;
    if (dest.isDomain()) {
        host = dest.host;
    } else if (dest.ip.is_v6()) {
        // Appended piecewise: GCC 12 at -O3 warns falsely (-Wrestrict) on "[" + s + "]".
        host.push_back('[');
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

std::string httpConnectRequest(const Destination& dest, std::string_view user,
                               std::string_view password) {
    const std::string target = authority(dest);
    std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (!user.empty()) {
        std::string cred(user);
        cred += ':';
        cred += password;
        req += "Proxy-Authorization: Basic " + base64(cred) + "\r\n";
    }
    req += "\r\n";
    return req;
}

struct HttpConnectResponse::Impl {
    http::response_parser<http::empty_body> parser;
};

HttpConnectResponse::HttpConnectResponse() : impl_(std::make_unique<Impl>()) {
    impl_->parser.header_limit(16 * 1024);
    // A successful answer to CONNECT has no body whatever its fields say.
    impl_->parser.skip(true);
    // Without eager parsing, put stops once the header is complete.
    impl_->parser.eager(false);
}

HttpConnectResponse::~HttpConnectResponse() = default;

HttpConnectResponse::Status HttpConnectResponse::feed(std::span<const std::uint8_t> in,
                                                      std::size_t& consumed) {
    consumed = 0;
    boost::system::error_code ec;
    // Set even when more input is needed: a complete status line may already be used up while a
    // partial field has to be offered again together with the new bytes.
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

}  // namespace clash::codec
