// Delay tests: a GET of the test URL through an outbound, timed to the response head.
#include "codec/http_request.h"
#include "codec/http_url.h"
#include "engine/engine.h"
#include "os/trust_store.h"
#include "outbound/outbound.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace clash {

namespace {

// Errors come back as values, which also lets a cancelled timer finish without throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Lets Asio's TLS stream run over any ProxyStream.
class StreamAdapter {
public:
    using executor_type = asio::any_io_executor;
    using lowest_layer_type = StreamAdapter;
    // Keeps a plain pointer, so the ProxyStream must outlive the adapter and the TLS stream built
    // on it.
    StreamAdapter(ProxyStream& s, executor_type ex) : stream_(&s), ex_(std::move(ex)) {}
    executor_type get_executor() const { return ex_; }
    // The adapter is its own lowest layer, since a ProxyStream offers no socket to expose.
    lowest_layer_type& lowest_layer() { return *this; }
    const lowest_layer_type& lowest_layer() const { return *this; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        // Only the first buffer is filled. A read_some may deliver less than was asked for, so the
        // caller simply reads again.
        const asio::mutable_buffer b = *asio::buffer_sequence_begin(buffers);
        // Turns the readSome coroutine into an Asio operation that works with whatever completion
        // token the TLS layer passes. The lambda captures the stream pointer and executor rather
        // than `this`, so it does not depend on where the adapter lives.
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [s = stream_, ex = ex_](auto handler, asio::mutable_buffer buf) {
                // The inner lambda is passed uncalled, so co_spawn keeps it, and with it `s` and
                // `buf`, alive while the coroutine runs.
                asio::co_spawn(
                    ex,
                    [s, buf]() -> asio::awaitable<std::tuple<error_code, std::size_t>> {
                        error_code ec;
                        const std::size_t n = co_await s->readSome(buf, ec);
                        co_return std::tuple{ec, n};
                    },
                    [h = std::move(handler)](std::exception_ptr,
                                             std::tuple<error_code, std::size_t> r) mutable {
                        std::move(h)(std::get<0>(r), std::get<1>(r));
                    });
            },
            token, b);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        // As with reading, only the first buffer is written, and the reported count makes the
        // caller send the rest.
        const asio::const_buffer b = *asio::buffer_sequence_begin(buffers);
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [s = stream_, ex = ex_](auto handler, asio::const_buffer buf) {
                asio::co_spawn(
                    ex,
                    [s, buf]() -> asio::awaitable<std::tuple<error_code, std::size_t>> {
                        error_code ec;
                        co_await s->writeAll(buf, ec);
                        // writeAll reports no partial count, so the result is the whole buffer or,
                        // on an error, 0.
                        co_return std::tuple{ec, ec ? std::size_t{0} : buf.size()};
                    },
                    [h = std::move(handler)](std::exception_ptr,
                                             std::tuple<error_code, std::size_t> r) mutable {
                        std::move(h)(std::get<0>(r), std::get<1>(r));
                    });
            },
            token, b);
    }

private:
    ProxyStream* stream_;
    executor_type ex_;
};

// Sends the request and waits for a complete response head.
template <class Read, class Write>
asio::awaitable<bool> exchange(const HttpUrl& u, Read read, Write write) {
    // Asks the server to close afterwards, as the connection is not used again.
    std::string req = "GET " + u.target + " HTTP/1.1\r\nHost: " + u.authority() +
                      "\r\nUser-Agent: clash\r\nAccept: */*\r\nConnection: close\r\n\r\n";
    if (!co_await write(req))
        co_return false;
    HttpMessageReader reader(HttpMessageReader::Kind::Response, 64 * 1024, UINT64_MAX);
    std::string buf;
    char chunk[4096];
    // `buf` holds what the reader has not consumed yet. Each round appends a chunk, offers
    // everything to the reader and erases the part it used; needing more data is the one error
    // that continues the loop.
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
        // Bounds the memory a server can take up by sending data the reader never consumes.
        if (buf.size() > 64 * 1024)
            co_return false;
    }
    // Any parsed status counts as reachable, so a 404 gives a delay just like a 200.
    co_return reader.status() > 0;
}

// Dials through the outbound and runs exchange over the plain stream or over TLS, passing it
// matching read and write functions. Every failure becomes false.
asio::awaitable<bool> fetchHead(Outbound& outbound, const HttpUrl& u) {
    Metadata md;
    md.type = InboundType::Http;
    makeDestination(u.host, u.port, md.destination);
    std::vector<std::string> chains;
    error_code ec;
    auto stream = co_await outbound.dialTcp(md, chains, ec);
    if (ec || !stream)
        co_return false;
    if (!u.tls) {
        co_return co_await exchange(
            u,
            [&](asio::mutable_buffer b) -> asio::awaitable<std::size_t> {
                error_code e;
                // Bytes that arrive together with an error are still returned; a result of 0 is
                // what exchange takes as the end.
                const std::size_t n = co_await stream->readSome(b, e);
                co_return e&& n == 0 ? 0 : n;
            },
            [&](const std::string& s) -> asio::awaitable<bool> {
                error_code e;
                co_await stream->writeAll(asio::buffer(s), e);
                co_return !e;
            });
    }
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    error_code trustError;
    os::useSystemTrust(ctx, trustError);  // an empty store just fails the handshake
    ctx.set_verify_mode(asio::ssl::verify_peer);
    // `stream` is declared earlier and so destroyed later than `tls`, which the adapter's pointer
    // requires.
    asio::ssl::stream<StreamAdapter> tls(StreamAdapter(*stream, co_await asio::this_coro::executor),
                                         ctx);
    if (md.destination.isDomain()) {
        // The server name goes out in the first handshake message, so it has to be set before
        // async_handshake.
        SSL_set_tlsext_host_name(tls.native_handle(), u.host.c_str());
        tls.set_verify_callback(asio::ssl::host_name_verification(u.host));
    }
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kTuple);
    if (hec)
        co_return false;
    co_return co_await exchange(
        u,
        [&](asio::mutable_buffer b) -> asio::awaitable<std::size_t> {
            auto [e, n] = co_await tls.async_read_some(b, kTuple);
            co_return e&& n == 0 ? 0 : n;
        },
        [&](const std::string& s) -> asio::awaitable<bool> {
            auto [e, n] = co_await asio::async_write(tls, asio::buffer(s), kTuple);
            (void)n;
            co_return !e;
        });
}

}  // namespace

// The delay in milliseconds, at least 1, or 0 for an unusable URL, a failed request or a timeout.
// The time covers everything fetchHead does: dialling, the TLS setup and handshake, and the
// response head.
asio::awaitable<int> measureDelay(Outbound& outbound, std::string url,
                                  std::chrono::milliseconds timeout, const Clock& clock) {
    using namespace asio::experimental::awaitable_operators;
    HttpUrl u;
    if (!parseHttpUrl(url, u))
        co_return 0;
    const auto start = clock.steadyNow();
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    // The first to succeed cancels the other. Index 0 is the fetch, index 1 the timer; an
    // exception from the fetch is not a success, so that case ends with the timer as well.
    auto result = co_await (fetchHead(outbound, u) || timer.async_wait(kTuple));
    if (result.index() != 0 || !std::get<0>(result))
        co_return 0;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.steadyNow() - start).count();
    // A reply within the same millisecond is cut down to 0, which means failure, so 0.4 ms is
    // reported as 1.
    co_return static_cast<int>(std::max<long long>(1, ms));
}

}  // namespace clash
