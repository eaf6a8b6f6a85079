// The WebSocket layer against Beast's WebSocket server on loopback, for what v2ray 4.34 cannot
// show: early data in the upgrade request (as ws-opts' max-early-data and early-data-header-name
// ask), a server's ping answered, and a server's close ending the stream cleanly. Beast checks
// our frames (masking, lengths) as any server would.
#include "codec/base64.h"
#include "outbound/tcp_stream.h"
#include "peers.h"
#include "protocol/ws_stream.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>

using namespace testpeers;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

// Makes each awaited operation return a tuple led by its error code instead of throwing, hence the
// structured bindings and explicit checks.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Accepts one client, records its upgrade request, takes the early data in `earlyHeader` as the
// first message, echoes every message; after `pingAfter` messages it pings, after `closeAfter`
// it closes.
struct EchoServer {
    // Name of the request header searched for early data; the tests set it to match the client's
    // earlyDataHeader.
    std::string earlyHeader = "Sec-WebSocket-Protocol";
    // The message count starts at 0 and only grows, so -1 never matches and leaves the ping, or
    // the close below, switched off.
    int pingAfter = -1;
    int closeAfter = -1;
    std::string path;
    std::string host;
    std::string early;
    bool ponged = false;

    // Runs as a detached coroutine on members of this object, so the object and the acceptor must
    // outlive it. Errors end it quietly; a test notices them through the recorded fields or
    // missing echoes.
    asio::awaitable<void> serve(tcp::acceptor& acceptor) {
        auto [aec, socket] = co_await acceptor.async_accept(kTuple);
        if (aec)
            co_return;
        beast::flat_buffer buffer;
        beast::http::request<beast::http::string_body> req;
        // The upgrade request is read by hand, before a WebSocket stream exists, so that its
        // target and headers can be recorded.
        auto [rec, rn] = co_await beast::http::async_read(socket, buffer, req, kTuple);
        (void)rn;
        if (rec)
            co_return;
        path = std::string(req.target());
        host = std::string(req[beast::http::field::host]);
        const std::string protocol(req[earlyHeader]);
        websocket::stream<tcp::socket> ws(std::move(socket));
        ws.binary(true);
        // The header value is captured by copy because the decorator runs later, while the
        // handshake response is built. The value goes back as Sec-WebSocket-Protocol whichever
        // header carried it.
        ws.set_option(websocket::stream_base::decorator([protocol](websocket::response_type& r) {
            if (!protocol.empty())
                r.set(beast::http::field::sec_websocket_protocol, protocol);
        }));
        // Beast calls this while a read is in progress, so a pong is noticed only when the loop
        // below is waiting for a message.
        ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong)
                ponged = true;
        });
        // This overload takes the request already parsed above; the plain one would wait for a
        // second request on the socket.
        auto [acc] = co_await ws.async_accept(req, kTuple);
        if (acc)
            co_return;
        int messages = 0;
        if (!protocol.empty()) {
            // URL-safe base64 without padding, as the client sends it.
            std::string b64 = protocol;
            // Maps the URL-safe alphabet back to the standard one, the only one EVP_DecodeBlock
            // understands.
            for (char& c : b64)
                c = c == '-' ? '+' : c == '_' ? '/' : c;
            while (b64.size() % 4)
                b64 += '=';
            std::string decoded(b64.size(), '\0');
            // EVP_DecodeBlock counts padding as decoded zero bytes, so these are cut off below.
            // Sixteen early bytes arrive as 22 characters, are padded to 24 and decode to 18; 22 %
            // 4 is 2, so 2 are dropped and 16 remain.
            const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                          reinterpret_cast<const unsigned char*>(b64.data()),
                                          static_cast<int>(b64.size()));
            decoded.resize(static_cast<std::size_t>(std::max(0, n)) - (protocol.size() % 4 == 2 ? 2
                                                                       : protocol.size() % 4 == 3
                                                                           ? 1
                                                                           : 0));
            early = decoded;
            // Early data is echoed as a message of its own and counted, so with early data the
            // loop starts at 1 and a pingAfter of 0 would not fire.
            auto [wec, wn] = co_await ws.async_write(asio::buffer(early), kTuple);
            (void)wn;
            if (wec)
                co_return;
            ++messages;
        }
        for (;;) {
            // Every pass that reaches the end raises the count, so each value is seen once and at
            // most one ping is sent.
            if (messages == pingAfter)
                co_await ws.async_ping({}, kTuple);
            if (messages == closeAfter) {
                co_await ws.async_close(websocket::close_code::normal, kTuple);
                co_return;
            }
            // A fresh buffer for each message, so the echo holds that message alone and not the
            // ones before it.
            beast::flat_buffer in;
            auto [ec, n] = co_await ws.async_read(in, kTuple);
            (void)n;
            if (ec)
                co_return;
            auto [wec, wn] = co_await ws.async_write(in.data(), kTuple);
            (void)wn;
            if (wec)
                co_return;
            ++messages;
        }
    }
};

// `ws` stays null when the TCP connection failed, so check `ec` before using it. When start fails,
// `ws` is set and `ec` holds the error.
struct Client {
    std::unique_ptr<clash::protocol::WsStream> ws;
    boost::system::error_code ec;
};

asio::awaitable<Client> connect(std::uint16_t port, clash::protocol::WsOptions options) {
    Client c;
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [e] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, kTuple);
    c.ec = e;
    if (c.ec)
        co_return c;
    c.ws = std::make_unique<clash::protocol::WsStream>(
        std::make_unique<clash::TcpStream>(std::move(socket)), "ws.example", std::move(options));
    co_await c.ws->start(c.ec);
    co_return c;
}

// Reads until `want` bytes arrived or the stream ends.
asio::awaitable<std::string> readBytes(clash::ProxyStream& s, std::size_t want,
                                       boost::system::error_code& ec) {
    // May return more than `want`, as each read takes up to 4096 bytes. Bytes are appended before
    // the error is checked, so data delivered together with an error is kept.
    std::string got;
    char buf[4096];
    while (got.size() < want) {
        const std::size_t n = co_await s.readSome(asio::buffer(buf), ec);
        got.append(buf, n);
        if (ec)
            break;
    }
    co_return got;
}

}  // namespace

TEST(WebSocketServer, EarlyDataRidesInTheUpgradeAndTheRestInFrames) {
    for (const std::string header : {"Sec-WebSocket-Protocol", "X-Early"}) {
        SCOPED_TRACE(header);
        asio::io_context io;
        // Port 0 lets the system pick a free port, which the client gets from local_endpoint
        // below.
        tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        EchoServer server;
        server.earlyHeader = header;
        asio::co_spawn(io, server.serve(acceptor), asio::detached);
        clash::protocol::WsOptions options;
        options.path = "/early";
        options.headers = {{"Host", "cdn.example"}};
        options.maxEarlyData = 16;
        options.earlyDataHeader = header;
        const std::uint16_t port = acceptor.local_endpoint().port();
        // The closure holds the captured references and must outlive the coroutine. As a temporary
        // it lives until the whole expression ends, after runOn has returned.
        const auto result = runOn(io, [&]() -> asio::awaitable<std::string> {
            auto c = co_await connect(port, options);
            // EXPECT with a co_return stands in for ASSERT, whose plain return is not allowed in a
            // coroutine.
            EXPECT_FALSE(c.ec) << c.ec.message();
            if (c.ec)
                co_return std::string();
            // 16 bytes go early, the rest (more than one frame's worth) in frames.
            std::string first = "0123456789abcdef" + std::string(70000, 'z');
            co_await c.ws->writeAll(asio::buffer(first), c.ec);
            EXPECT_FALSE(c.ec) << c.ec.message();
            boost::system::error_code ec;
            co_return co_await readBytes(*c.ws, first.size(), ec);
        }());
        EXPECT_EQ(server.path, "/early");
        EXPECT_EQ(server.host, "cdn.example");
        EXPECT_EQ(server.early, "0123456789abcdef");
        // The 16 early bytes and the 70000 framed ones come back as separate echoes; readBytes
        // joins them, so this checks their order as well as their content.
        EXPECT_EQ(result, "0123456789abcdef" + std::string(70000, 'z'));
    }
}

TEST(WebSocketServer, PingsAreAnsweredAndACloseEndsTheStream) {
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    EchoServer server;
    // The ping goes out before the first message is read and the close after the second echo. The
    // client meets the ping while reading the echo of "one", so its pong can reach the server
    // while that waits for "two".
    server.pingAfter = 0;
    server.closeAfter = 2;
    asio::co_spawn(io, server.serve(acceptor), asio::detached);
    const std::uint16_t port = acceptor.local_endpoint().port();
    boost::system::error_code end;
    const clash::protocol::WsOptions options;  // named: GCC 12 destroys a braced temporary
                                               // passed by value to a coroutine twice
    const auto got = runOn(io, [&]() -> asio::awaitable<std::string> {
        auto c = co_await connect(port, options);
        if (c.ec)
            co_return std::string();
        std::string all;
        for (const std::string m : {"one", "two"}) {
            co_await c.ws->writeAll(asio::buffer(m), c.ec);
            all += co_await readBytes(*c.ws, m.size(), end);
        }
        // The server's close comes next: the stream ends cleanly.
        all += co_await readBytes(*c.ws, 1, end);
        co_return all;
    }());
    EXPECT_EQ(got, "onetwo");
    // `end` was last passed to the one-byte read after both echoes. A normal close must appear
    // there as end of file, not as a WebSocket error, and add no bytes to "onetwo".
    EXPECT_EQ(end, asio::error::eof);
    EXPECT_TRUE(server.ponged);
}
