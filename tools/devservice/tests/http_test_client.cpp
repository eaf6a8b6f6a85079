/*
 * Runs HTTP exchanges with a service on the loopback address and returns plain values. Both entry
 * points block the caller: each builds its own io_context, starts a coroutine on it, runs the
 * context until the work is done and takes the outcome from a future, which rethrows what the
 * coroutine threw. httpRequest builds and parses messages through Beast, while rawExchange sends
 * bytes untouched and reports how the connection ended.
 */
#include "http_test_client.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace orvane::devservice::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
// Makes an await return its error code in a tuple instead of throwing. rawExchange needs this
// because its read loop normally ends with an error code.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

std::string lower(std::string_view s) {
    std::string out(s);
    // The parameter is unsigned char because std::tolower is undefined for negative values other
    // than EOF.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

tcp::endpoint loopback(std::uint16_t port) {
    return {asio::ip::make_address_v4("127.0.0.1"), port};
}

}  // namespace

// httpRequest stores names in lower case, so only the argument is converted. With repeated fields
// the first one wins.
std::optional<std::string> TestResponse::header(std::string_view name) const {
    const std::string key = lower(name);
    for (const auto& [n, v] : headers)
        if (n == key)
            return v;
    return std::nullopt;
}

std::size_t TestResponse::headerCount(std::string_view name) const {
    const std::string key = lower(name);
    return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(),
                                                  [&](const auto& h) { return h.first == key; }));
}

TestResponse httpRequest(std::uint16_t port, std::string_view method, std::string_view target,
                         std::string_view body, const Headers& headers) {
    asio::io_context ioc;
    auto exchange = [&]() -> asio::awaitable<TestResponse> {
        beast::tcp_stream stream(ioc);
        // One deadline for connecting, writing and reading together, not 20 seconds for each.
        stream.expires_after(std::chrono::seconds(20));
        co_await stream.async_connect(loopback(port), asio::use_awaitable);
        // Beast writes the version as major times ten plus minor, so 11 means HTTP/1.1.
        http::request<http::string_body> request{http::string_to_verb(method), std::string(target),
                                                 11};
        request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
        request.set(http::field::user_agent, "Tidewire");
        // Applied after Host and User-Agent so that a caller can replace them; a name given twice
        // keeps its last value.
        for (const auto& [name, value] : headers)
            request.set(name, value);
        // A POST without a body still goes through prepare_payload, which gives it Content-Length:
        // 0.
        if (!body.empty() || method == "POST") {
            request.set(http::field::content_type, "application/json");
            request.body() = std::string(body);
            request.prepare_payload();
        }
        request.keep_alive(false);
        co_await http::async_write(stream, request, asio::use_awaitable);

        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        // Raises Beast's default limit, above which reading a large body would fail.
        parser.body_limit(64 * 1024 * 1024);
        // An answer to HEAD may announce a length but carries no body; without skip the parser
        // would wait for bytes that never come.
        if (method == "HEAD")
            parser.skip(true);
        co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
        const auto& message = parser.get();
        TestResponse out;
        out.status = message.result_int();
        for (const auto& field : message)
            out.headers.emplace_back(lower(field.name_string()), std::string(field.value()));
        out.body = message.body();
        co_return out;
    };
    // The coroutine reaches its captures through the lambda object, so `exchange` must stay a
    // named local that outlives run().
    auto future = asio::co_spawn(ioc, exchange(), asio::use_future);
    ioc.run();
    return future.get();
}

RawResult rawExchange(std::uint16_t port, std::string_view bytes,
                      std::chrono::milliseconds deadline) {
    asio::io_context ioc;
    RawResult result;
    auto exchange = [&]() -> asio::awaitable<void> {
        beast::tcp_stream stream(ioc);
        stream.expires_after(deadline);
        auto [cec] = co_await stream.async_connect(loopback(port), nothrow);
        if (cec)
            throw std::runtime_error("connect: " + cec.message());
        if (!bytes.empty()) {
            // The server may answer and close before everything is written; that is fine.
            auto [wec, n] = co_await asio::async_write(
                stream, asio::buffer(bytes.data(), bytes.size()), nothrow);
            (void)wec;
            (void)n;
        }
        char chunk[4096];
        for (;;) {
            auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), nothrow);
            result.received.append(chunk, n);
            if (ec) {
                // A reset counts as closing too. When the deadline passes, the error is a timeout,
                // so the flag stays false and the bytes received so far are kept.
                result.closedByServer =
                    ec == asio::error::eof || ec == asio::error::connection_reset;
                co_return;
            }
        }
    };
    auto future = asio::co_spawn(ioc, exchange(), asio::use_future);
    ioc.run();
    future.get();
    return result;
}

}  // namespace orvane::devservice::test
