#include "provider/fetch.h"

#include "codec/http_request.h"
#include "codec/http_url.h"
#include "os/trust_store.h"
#include "outbound/tcp_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace clash {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kUserAgent = "clash-orvane/1.0";
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

std::string secondsText(std::chrono::milliseconds ms) {
    return std::to_string((ms.count() + 999) / 1000) + " s";
}

// What a failed read or write means for the user.
std::string transferError(const error_code& ec, const FetchLimits& limits) {
    if (ec == beast::error::timeout)
        return "no complete answer within " + secondsText(limits.timeout);
    if (ec == http::error::body_limit)
        return "the download is larger than " + std::to_string(limits.maxBytes) + " bytes";
    if (ec == http::error::partial_message || ec == asio::error::eof ||
        ec == asio::ssl::error::stream_truncated)
        return "the download was cut short";
    if (ec == http::error::header_limit)
        return "the reply's header is too large";
    return ec.message();
}

struct Exchange {
    error_code ec;
    int status = 0;
    std::string location;
    std::string contentType;
    std::string body;
};

template <class Stream>
asio::awaitable<Exchange> getOnce(Stream& stream, const HttpUrl& u, const FetchLimits& limits) {
    Exchange out;
    http::request<http::empty_body> req{http::verb::get, u.target, 11};
    req.set(http::field::host, u.authority());
    req.set(http::field::user_agent, kUserAgent);
    req.set(http::field::accept, "*/*");
    req.set(http::field::connection, "close");
    auto [wec, written] = co_await http::async_write(stream, req, kTuple);
    (void)written;
    if (wec) {
        out.ec = wec;
        co_return out;
    }
    http::response_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(limits.maxBytes);
    beast::flat_buffer buffer;
    auto [rec, read] = co_await http::async_read(stream, buffer, parser, kTuple);
    (void)read;
    if (parser.is_header_done())
        out.status = static_cast<int>(parser.get().result_int());
    out.ec = rec;
    if (rec)
        co_return out;
    auto& res = parser.get();
    out.location = std::string(res[http::field::location]);
    out.contentType = std::string(res[http::field::content_type]);
    out.body = std::move(res.body());
    co_return out;
}

// The next address of a redirect: an absolute one, or a path on the same server.
bool redirectTarget(const HttpUrl& from, const std::string& location, std::string& next) {
    if (location.empty())
        return false;
    if (location.rfind("http://", 0) == 0 || location.rfind("https://", 0) == 0) {
        next = location;
        return true;
    }
    if (location.front() != '/' || location.rfind("//", 0) == 0)
        return false;
    next = std::string(from.tls ? "https://" : "http://") + from.authority() + location;
    return true;
}

}  // namespace

asio::awaitable<Fetched> fetchUrl(std::string url, FetchLimits limits) {
    Fetched result;
    const auto deadline = Clock::now() + limits.timeout;
    for (int hop = 0;; ++hop) {
        HttpUrl u;
        Destination to;
        if (!parseHttpUrl(url, u) || !makeDestination(u.host, u.port, to)) {
            result.error = "not an http or https address: " + url.substr(0, 200);
            co_return result;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            result.error = "no complete answer within " + secondsText(limits.timeout);
            co_return result;
        }
        error_code ec;
        asio::ip::tcp::socket socket = co_await dialTcpSocket(to, {}, left, ec);
        if (ec) {
            result.error = "cannot connect to " + u.authority() + ": " +
                           (ec == asio::error::timed_out ? "no answer" : ec.message());
            co_return result;
        }
        beast::tcp_stream tcp(std::move(socket));
        tcp.expires_at(deadline);
        Exchange ex;
        if (u.tls) {
            asio::ssl::context ctx(asio::ssl::context::tls_client);
            error_code trustError;
            os::useSystemTrust(ctx, trustError);  // an empty store fails the handshake
            ctx.set_verify_mode(asio::ssl::verify_peer);
            beast::ssl_stream<beast::tcp_stream> tls(std::move(tcp), ctx);
            if (to.isDomain()) {
                SSL_set_tlsext_host_name(tls.native_handle(), u.host.c_str());
                tls.set_verify_callback(asio::ssl::host_name_verification(u.host));
            }
            auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kTuple);
            if (hec) {
                result.error = "TLS with " + u.authority() + " failed: " +
                               (hec == beast::error::timeout ? "no answer" : hec.message());
                co_return result;
            }
            ex = co_await getOnce(tls, u, limits);
        } else {
            ex = co_await getOnce(tcp, u, limits);
        }
        result.status = ex.status;
        if (ex.ec) {
            result.error = transferError(ex.ec, limits);
            co_return result;
        }
        if (ex.status >= 300 && ex.status < 400 && ex.status != 304) {
            std::string next;
            if (!redirectTarget(u, ex.location, next)) {
                result.error = "HTTP " + std::to_string(ex.status) + " without a usable Location";
                co_return result;
            }
            if (hop >= limits.maxRedirects) {
                result.error = "more than " + std::to_string(limits.maxRedirects) + " redirects";
                co_return result;
            }
            url = std::move(next);
            continue;
        }
        if (ex.status < 200 || ex.status >= 300) {
            result.error = "HTTP " + std::to_string(ex.status);
            co_return result;
        }
        result.contentType = std::move(ex.contentType);
        result.body = std::move(ex.body);
        co_return result;
    }
}

}  // namespace clash
