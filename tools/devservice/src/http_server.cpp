/*
 * Serves HTTP over one io_context, with a coroutine for each connection. listen opens the port and
 * queues the accept loop, but nothing is served until run or start drives the context, so listen
 * comes first and then one of the two. A session repeats reading a request, calling service.handle
 * and sending the response until keep-alive ends or an error occurs. The connection count is a
 * plain int shared by the accept loop and the sessions, so only one thread may run the context.
 * handle runs on that thread, so a slow answer holds up the other connections.
 */
#include "http_server.hpp"

#include "dev_service.hpp"

#include <array>
#include <iostream>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace orvane::devservice {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Makes an awaited operation return its error code as the first tuple element and not throw, so
// the loops below can branch on it.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
constexpr const char* serverName = "orvane-devservice";

// The path of a target for the log: no query (it may carry a subscription token), printable only.
std::string loggable(std::string_view target) {
    // Without a "?" find gives npos, and substr then keeps the whole target.
    target = target.substr(0, target.find('?'));
    std::string out;
    for (const char c : target.substr(0, 200))
        out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c);
    return out;
}

template <class Message>
void applyHeaders(Message& message, const ApiResponse& response, bool keepAlive) {
    message.set(http::field::server, serverName);
    message.set(http::field::content_type, response.contentType);
    // insert appends where set replaces, so headers of the same name in the response are all sent.
    for (const auto& h : response.headers)
        message.insert(h.name, h.value);
    message.keep_alive(keepAlive);
}

// Beast's HTTP errors share one category, so any of its codes serves for the comparison. The two
// exceptions mean that the peer closed, between requests or within one, and is not owed an answer.
// Timeouts belong to another category and give false.
bool isParseError(const beast::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

struct HttpServer::Impl {
    Impl(DevService& s, ServerLimits l, bool log) : service(s), limits(l), logRequests(log) {}

    DevService& service;
    ServerLimits limits;
    bool logRequests;
    int connections =
        0;  // outlives the I/O context, whose pending sessions count down when destroyed
    // The hint 1 tells Asio to expect a single thread running the context.
    asio::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    std::optional<asio::signal_set> signals;
    std::thread thread;

    // Counted up by the accept loop before the session starts, down when the session ends.
    struct ConnectionRelease {
        explicit ConnectionRelease(int& n) : count(n) {}
        ~ConnectionRelease() { --count; }
        ConnectionRelease(const ConnectionRelease&) = delete;
        ConnectionRelease& operator=(const ConnectionRelease&) = delete;
        int& count;
    };

    asio::awaitable<void> acceptLoop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(nothrow);
            if (ec) {
                // A cancelled or closed acceptor ends the loop; other errors are taken as passing.
                if (ec == asio::error::operation_aborted || !acceptor.is_open())
                    co_return;
                // Out of descriptors or similar: wait a moment instead of spinning.
                asio::steady_timer pause(ioc, std::chrono::milliseconds(100));
                co_await pause.async_wait(nothrow);
                continue;
            }
            // At the limit a new connection is accepted and closed at once without an answer. With
            // the default of 256, the 257th simultaneous connection meets this.
            if (connections >= limits.maxConnections) {
                beast::error_code ignored;
                socket.close(ignored);
                continue;
            }
            ++connections;
            asio::co_spawn(ioc, session(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> session(tcp::socket socket) {
        // Comes first so that the count drops on each way out: a normal end, an exception, or the
        // suspended coroutine being destroyed with the context.
        ConnectionRelease release(connections);
        try {
            co_await serve(beast::tcp_stream(std::move(socket)));
        } catch (const std::exception& e) {
            // asio::detached discards a coroutine's exception, so it has to be logged here to be
            // seen.
            std::cerr << "devservice: connection error: " << e.what() << std::endl;
        }
    }

    asio::awaitable<void> serve(beast::tcp_stream stream) {
        // Lives across requests because one read may already take in the start of the next
        // request; a buffer made inside the loop would lose those bytes. The defaults allow 8192 +
        // 65536 + 16384 = 90112 bytes.
        beast::flat_buffer buffer(limits.headerLimit + limits.bodyLimit + 16 * 1024);
        bool first = true;
        for (;;) {
            // A parser handles one message, so each request needs a new one.
            http::request_parser<http::string_body> parser;
            parser.header_limit(static_cast<std::uint32_t>(limits.headerLimit));
            parser.body_limit(limits.bodyLimit);

            // One deadline covers both the wait for the first byte and the whole header: by
            // default 15 seconds on a new connection, 30 seconds for later requests.
            stream.expires_after(first ? limits.requestTimeout : limits.idleTimeout);
            first = false;
            auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, nothrow);
            // Such a client holds back its body until it sees this interim answer, so reading on
            // without sending it could stall both sides.
            if (!ec && parser.get()[http::field::expect] == "100-continue" && !parser.is_done()) {
                http::response<http::empty_body> proceed{http::status::continue_,
                                                         parser.get().version()};
                stream.expires_after(limits.writeTimeout);
                std::tie(ec, n) = co_await http::async_write(stream, proceed, nothrow);
                if (ec)
                    break;
            }
            // A request without a body is already done after its header. Otherwise the body gets a
            // fresh deadline of its own.
            if (!ec && !parser.is_done()) {
                stream.expires_after(limits.requestTimeout);
                std::tie(ec, n) = co_await http::async_read(stream, buffer, parser, nothrow);
            }
            // Parse errors are answered before closing; timeouts and closed connections end the
            // session silently.
            if (ec) {
                if (isParseError(ec))
                    co_await rejectMalformed(stream, ec);
                break;
            }

            auto request = parser.release();
            ApiRequest api;
            api.method = std::string(request.method_string());
            api.target = std::string(request.target());
            for (const auto& field : request)
                api.headers.push_back(
                    {std::string(field.name_string()), std::string(field.value())});
            // Only the body is moved out; the header fields stay valid for the keep_alive, method
            // and version calls below.
            api.body = std::move(request.body());
            const ApiResponse response = service.handle(api);
            if (logRequests)
                std::cerr << "devservice: " << api.method << ' ' << loggable(api.target) << " -> "
                          << response.status << std::endl;

            // Follows the request's version and Connection header: HTTP/1.1 stays open unless told
            // to close, HTTP/1.0 closes unless told to stay.
            const bool keepAlive = request.keep_alive();
            stream.expires_after(limits.writeTimeout);
            if (!co_await send(stream, response, request.method() == http::verb::head, keepAlive,
                               request.version()) ||
                !keepAlive)
                break;
        }
        beast::error_code ignored;
        // Tells the peer that no more data follows. An error is of no interest, as the peer may
        // have gone already.
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    asio::awaitable<void> rejectMalformed(beast::tcp_stream& stream, const beast::error_code& ec) {
        ApiResponse response;
        if (ec == http::error::header_limit)
            response = jsonMessage(431, "请求头过大");
        else if (ec == http::error::body_limit)
            response = jsonMessage(413, "请求体过大");
        else
            response = jsonMessage(400, "请求格式错误");
        if (logRequests)
            std::cerr << "devservice: rejected a malformed request (" << ec.message() << ") -> "
                      << response.status << std::endl;
        stream.expires_after(limits.writeTimeout);
        // The request may have failed before its method or version was known, so this is sent as
        // HTTP/1.1 with a body. The connection cannot be kept, because the start of a next request
        // can no longer be found.
        if (!co_await send(stream, response, false, false, 11))
            co_return;
        // Closing with unread input would reset the connection and could destroy the answer
        // before the peer reads it: stop sending, then drain briefly.
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        // Set once before the loop, so 500 ms bound the whole drain and not each read. It also
        // ends at 256 KiB or when the peer closes.
        stream.expires_after(std::chrono::milliseconds(500));
        std::array<char, 4096> sink{};
        for (std::size_t drained = 0; drained < 256 * 1024;) {
            auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), nothrow);
            if (rec)
                break;
            drained += n;
        }
    }

    // True when the whole response went out.
    asio::awaitable<bool> send(beast::tcp_stream& stream, const ApiResponse& response, bool head,
                               bool keepAlive, unsigned version) {
        if (response.file) {
            http::response<http::file_body> message{static_cast<http::status>(response.status),
                                                    version};
            beast::error_code ec;
            // The file may have vanished since the service looked. The substitute answer has no
            // file set, so this recursion goes one level deep at most.
            message.body().open(response.file->c_str(), beast::file_mode::scan, ec);
            if (ec)
                co_return co_await send(stream, jsonMessage(404, "文件无法读取"), head, keepAlive,
                                        version);
            applyHeaders(message, response, keepAlive);
            // Takes Content-Length from the body's size, so the file must be open by now; a HEAD
            // answer relies on this length too.
            message.prepare_payload();
            if (head)
                co_return co_await sendHeaderOnly(stream, message);
            auto [wec, n] = co_await http::async_write(stream, message, nothrow);
            co_return !wec;
        }
        http::response<http::string_body> message{static_cast<http::status>(response.status),
                                                  version};
        applyHeaders(message, response, keepAlive);
        // Must precede prepare_payload, or Content-Length would be that of an empty body.
        message.body() = response.body;
        message.prepare_payload();
        if (head)
            co_return co_await sendHeaderOnly(stream, message);
        auto [wec, n] = co_await http::async_write(stream, message, nothrow);
        co_return !wec;
    }

    // A HEAD answer: the same header (with the length of the body it would carry), no body.
    template <class Body>
    asio::awaitable<bool> sendHeaderOnly(beast::tcp_stream& stream, http::response<Body>& message) {
        // message is not const because the serializer for file_body needs a mutable message to
        // read from its file.
        http::response_serializer<Body> serializer(message);
        auto [ec, n] = co_await http::async_write_header(stream, serializer, nothrow);
        co_return !ec;
    }
};

HttpServer::HttpServer(DevService& service, ServerLimits limits, bool logRequests)
    : impl_(std::make_unique<Impl>(service, limits, logRequests)) {}

HttpServer::~HttpServer() {
    stop();
}

// Throws when the address is not a numeric IP or the port cannot be opened, so "localhost" is
// refused. Port 0 lets the system choose, and the returned number is the port really bound.
std::uint16_t HttpServer::listen(const std::string& address, std::uint16_t port) {
    const tcp::endpoint endpoint(asio::ip::make_address(address), port);
    auto& acceptor = impl_->acceptor;
    acceptor.open(endpoint.protocol());
    // Has to be set before bind. It allows a restart to take the port while old connections still
    // linger in TIME_WAIT.
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    asio::co_spawn(impl_->ioc, impl_->acceptLoop(), asio::detached);
    return acceptor.local_endpoint().port();
}

void HttpServer::stopOnSignals() {
    impl_->signals.emplace(impl_->ioc, SIGINT, SIGTERM);
    // A single wait: the first signal stops the context, which makes run return.
    impl_->signals->async_wait([this](const beast::error_code& ec, int) {
        if (!ec)
            impl_->ioc.stop();
    });
}

// Blocks the calling thread until the context is stopped. The accept loop queued by listen keeps
// it busy; without that there would be no work and it would return at once.
void HttpServer::run() {
    impl_->ioc.run();
}

void HttpServer::start() {
    impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

// May be called again, since a joined thread is no longer joinable. It must not be called from the
// thread made by start, which cannot join itself. Open sessions are dropped, not finished.
void HttpServer::stop() {
    if (!impl_)
        return;
    // Must come before the join: the accept loop does not end by itself, so the thread would keep
    // running.
    impl_->ioc.stop();
    if (impl_->thread.joinable())
        impl_->thread.join();
}

std::string publicUrlFor(const std::string& listenAddress, std::uint16_t port) {
    beast::error_code ec;
    const auto address = asio::ip::make_address(listenAddress, ec);
    std::string host = listenAddress;
    if (!ec) {
        if (address.is_unspecified())
            host = address.is_v6() ? "[::1]" : "127.0.0.1";
        else if (address.is_v6())
            host = "[" + address.to_string() + "]";
        else
            host = address.to_string();
    }
    return "http://" + host + ":" + std::to_string(port) + "/";
}

}  // namespace orvane::devservice
