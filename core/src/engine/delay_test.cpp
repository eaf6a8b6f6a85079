// Delay tests: a GET of the test URL through an outbound, timed to the response head.
#include "codec/http_request.h"
#include "codec/http_url.h"
#include "engine/engine.h"
#include "outbound/outbound.h"
#include "protocol/tls_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace clash {

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Sends the request and waits for a complete response head.
template <class Read, class Write>
asio::awaitable<bool> exchange(const HttpUrl& u, Read read, Write write) {
    std::string req = "GET " + u.target + " HTTP/1.1\r\nHost: " + u.authority() +
                      "\r\nUser-Agent: clash\r\nAccept: */*\r\nConnection: close\r\n\r\n";
    if (!co_await write(req))
        co_return false;
    HttpMessageReader reader(HttpMessageReader::Kind::Response, 64 * 1024, UINT64_MAX);
    std::string buf;
    char chunk[4096];
    while (!reader.headDone()) {
        const std::size_t n = co_await read(asio::buffer(chunk));
        if (n == 0)
            co_return false;
        buf.append(chunk, n);
        error_code ec;
        const std::size_t used = reader.put(buf, ec);
        if (ec && !isNeedMore(ec))
            co_return false;
        buf.erase(0, used);
        if (buf.size() > 64 * 1024)
            co_return false;
    }
    co_return reader.status() > 0;
}

asio::awaitable<bool> fetchHead(Outbound& outbound, const HttpUrl& u) {
    Metadata md;
    md.type = InboundType::Http;
    makeDestination(u.host, u.port, md.destination);
    std::vector<std::string> chains;
    error_code ec;
    std::unique_ptr<ProxyStream> stream = co_await outbound.dialTcp(md, chains, ec);
    if (ec || !stream)
        co_return false;
    if (u.tls) {
        protocol::TlsOptions options;
        stream = co_await protocol::tlsConnect(
            std::move(stream), protocol::TlsClientContext::shared(), options, u.host, ec);
        if (ec)
            co_return false;
    }
    co_return co_await exchange(
        u,
        [&](asio::mutable_buffer b) -> asio::awaitable<std::size_t> {
            error_code e;
            const std::size_t n = co_await stream->readSome(b, e);
            co_return e&& n == 0 ? 0 : n;
        },
        [&](const std::string& s) -> asio::awaitable<bool> {
            error_code e;
            co_await stream->writeAll(asio::buffer(s), e);
            co_return !e;
        });
}

}  // namespace

asio::awaitable<int> measureDelay(Outbound& outbound, std::string url,
                                  std::chrono::milliseconds timeout, const Clock& clock) {
    using namespace asio::experimental::awaitable_operators;
    HttpUrl u;
    if (!parseHttpUrl(url, u))
        co_return 0;
    const auto start = clock.steadyNow();
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    auto result = co_await (fetchHead(outbound, u) || timer.async_wait(kTuple));
    if (result.index() != 0 || !std::get<0>(result))
        co_return 0;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.steadyNow() - start).count();
    co_return static_cast<int>(std::max<long long>(1, ms));
}

}  // namespace clash
