// Servers that break the protocol: every outbound reports an error for that connection and
// nothing crashes.
#include "fetch.h"
#include "peers.h"
#include "protocol/factory.h"
#include "protocol/protocol_error.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

using namespace testpeers;
namespace asio = boost::asio;
using clash::protocol::ProtocolError;

namespace {

// Accepts connections; for each: per scripted reply, reads once, then writes the reply.
// After the script, closes (or, with `hold`, waits a while first).
class ScriptedServer {
public:
    // Port 0 lets the system choose, and the acceptor is already listening when the constructor
    // returns. port() is therefore valid at once, and a client may connect before run() has had
    // its first turn on `io`.
    ScriptedServer(asio::io_context& io, std::vector<std::string> replies)
        : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}), replies_(std::move(replies)) {
        asio::co_spawn(io, run(), asio::detached);
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    // Closing cancels the pending accept, and run() ends when it sees that error. port() must be
    // read before this, because a closed acceptor has no local endpoint.
    void stop() {
        boost::system::error_code ec;
        acceptor_.close(ec);
    }

private:
    asio::awaitable<void> run() {
        for (;;) {
            boost::system::error_code ec;
            auto socket =
                co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec)
                co_return;
            // Each connection gets its own coroutine and starts the script from the beginning.
            // These coroutines read replies_ through `this`, so the server must outlive the
            // running of `io`.
            asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), asio::detached);
        }
    }
    // What the client sends is never looked at; one read of up to 4096 bytes only paces the
    // script. With the replies {5, 0} and {5, 5, ...}, the first read takes the SOCKS5 greeting
    // and the second the connect request.
    asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
        std::vector<char> buf(4096);
        boost::system::error_code ec;
        for (const auto& reply : replies_) {
            co_await socket.async_read_some(asio::buffer(buf),
                                            asio::redirect_error(asio::use_awaitable, ec));
            if (ec)
                co_return;
            co_await asio::async_write(socket, asio::buffer(reply),
                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec)
                co_return;
        }
        // The socket closes when the coroutine ends. Closing it while client bytes are still
        // unread can cause a reset that discards the reply, so the pause gives the client time to
        // read it first.
        asio::steady_timer t(socket.get_executor(), std::chrono::milliseconds(200));
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }

    asio::ip::tcp::acceptor acceptor_;
    std::vector<std::string> replies_;
};

// Takes ints so that values such as 0xFF need no cast in the table, and builds the string byte by
// byte because a literal would end at its first zero.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int x : b)
        s.push_back(static_cast<char>(x));
    return s;
}

struct Case {
    const char* what;
    const char* proxy;  // YAML without server/port
    std::vector<std::string> replies;
    // A default error_code converts to false, and the test then skips the exact comparison. It
    // suits cases where the connection may end either in an orderly close or in a reset.
    boost::system::error_code expected;  // empty: any error
};

}  // namespace

TEST(MisbehavingServers, EachConnectionFailsCleanly) {
    // A fixed pattern, so a failure repeats exactly: it begins 7, 38, 69. The length leaves the ss
    // case plenty of data beyond the salt, so it fails on decryption and not on a short read.
    std::string noise(10000, '\0');
    for (std::size_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<char>(i * 31 + 7);
    // In the SOCKS5 rows the first reply is {version, method} and the second is {version, result,
    // 0, address type, address, port}. So {5, 2} picks password login where none was configured,
    // {5, 5, ...} is a well-formed refusal, and {5, 0, 0, 1, 127} stops after one of four address
    // bytes. The endless header sends 20000 bytes without the blank line that would end it.
    const std::vector<Case> cases = {
        {"socks5: HTTP answer",
         "type: socks5",
         {"HTTP/1.1 400 Bad Request\r\n\r\n"},
         ProtocolError::BadReply},
        {"socks5: closes after method", "type: socks5", {bytes({5, 0})}, {}},  // end or reset
        {"socks5: method not offered", "type: socks5", {bytes({5, 2})}, ProtocolError::BadReply},
        {"socks5: no acceptable method",
         "type: socks5",
         {bytes({5, 0xFF})},
         ProtocolError::AuthFailed},
        {"socks5: bad reply version",
         "type: socks5",
         {bytes({5, 0}), bytes({4, 0, 0, 1, 127, 0, 0, 1, 0, 80})},
         ProtocolError::BadReply},
        {"socks5: unknown address type",
         "type: socks5",
         {bytes({5, 0}), bytes({5, 0, 0, 9, 1, 2, 3, 4, 0, 80})},
         ProtocolError::BadReply},
        {"socks5: refused",
         "type: socks5",
         {bytes({5, 0}), bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})},
         ProtocolError::Refused},
        {"socks5: truncated reply",
         "type: socks5",
         {bytes({5, 0}), bytes({5, 0, 0, 1, 127})},
         ProtocolError::BadReply},
        {"socks5: auth garbage",
         "type: socks5, username: u, password: p",
         {bytes({5, 2}), bytes({9, 9})},
         ProtocolError::BadReply},
        {"http: garbage", "type: http", {"SSH-2.0-OpenSSH_9.2\r\n\r\n"}, ProtocolError::BadReply},
        {"http: 502",
         "type: http",
         {"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"},
         ProtocolError::Refused},
        {"http: 407",
         "type: http",
         {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"},
         ProtocolError::AuthFailed},
        {"http: closes mid-header", "type: http", {"HTTP/1.1 200 Conn"}, ProtocolError::BadReply},
        {"http: endless header",
         "type: http",
         {"HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'a')},
         ProtocolError::BadReply},
        {"ss: noise",
         "type: ss, cipher: aes-128-gcm, password: p",
         {noise},
         ProtocolError::Corrupt},
        {"ss: truncated salt",
         "type: ss, cipher: chacha20-ietf-poly1305, password: p",
         {"short"},
         {}},  // end or reset
        {"trojan: not TLS", "type: trojan, password: p, skip-cert-verify: true", {noise}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        asio::io_context io;
        ScriptedServer server(io, c.replies);
        const auto ob = clash::protocol::makeOutbound(
            YAML::Load(std::string("{name: bad, ") + c.proxy +
                       ", server: 127.0.0.1, port: " + std::to_string(server.port()) + "}"));
        ASSERT_TRUE(ob);
        // Port 9 is only the destination named in the request. The scripted server never connects
        // onward, so nothing has to listen there.
        auto f = asio::co_spawn(io, fetch(*ob, 9, "/"), asio::use_future);
        // The 8 seconds are shorter than fetch()'s own default limit of 20, so an outbound that
        // hangs fails here and isn't hidden by that timeout. Running in slices of at most 50 ms
        // lets the loop check the deadline even when no event arrives.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
        while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < until)
            io.run_one_for(std::chrono::milliseconds(50));
        server.stop();
        // Must come before get(): nothing runs `io` any more, so waiting on an unfinished future
        // would never return.
        ASSERT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        const auto got = f.get();
        EXPECT_TRUE(got.ec);
        if (c.expected) {
            EXPECT_EQ(got.ec, c.expected) << got.ec.message();
        }
        // Bytes from a broken handshake must not reach the caller as page content.
        EXPECT_TRUE(got.body.empty());
    }
}
