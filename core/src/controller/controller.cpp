// The HTTP transport of the controller: the acceptor, the session limit and the request loop.
// The WebSocket streams are served by stream_session.cpp after the upgrade; Beast is used in
// these two translation units only, to keep compile times down.
#include "controller/controller.h"

#include "controller/api_handler.h"
#include "controller/controller_json.h"
#include "controller/request_guard.h"
#include "controller/stream_session.h"
#include "os/file_limit.h"
#include "os/listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <array>
#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <variant>

namespace clash::controller {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// With this token a failed operation hands its error_code back in the result tuple and does not
// throw, so callers unpack and test it.
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

// Raw steady_clock ticks, comparable with the count taken from acceptedAt. In waitingSince, 0
// stands for "not waiting".
std::int64_t ticksNow() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

}  // namespace

// What the coroutines work on. They hold it by shared_ptr, so it can outlive the Controller until
// the last session ends. `engine` is declared first because `handler` and `acceptor` are built
// from it after `e` has been moved.
struct Controller::State : std::enable_shared_from_this<Controller::State> {
    State(std::shared_ptr<EngineApi> e, ControllerLimits l)
        : engine(std::move(e)),
          handler(engine),
          limits(l),
          acceptor(asio::make_strand(engine->executor())) {}

    std::shared_ptr<EngineApi> engine;
    ApiHandler handler;
    ControllerLimits limits;
    tcp::acceptor acceptor;
    tcp::endpoint served;
    std::atomic<bool> stopped{false};
    std::atomic<std::size_t> sessionCount{0};

    std::mutex linksMutex;
    // Weak, so the list keeps no finished session's link alive. addLink clears out expired
    // entries, which stops the list from growing with each connection.
    std::list<std::weak_ptr<SessionLink>> links;

    std::shared_ptr<SessionLink> addLink(asio::any_io_executor executor) {
        auto link = std::make_shared<SessionLink>();
        link->executor = std::move(executor);
        std::lock_guard lock(linksMutex);
        links.remove_if([](const auto& weak) { return weak.expired(); });
        links.push_back(link);
        return link;
    }

    // Closes the session that has waited longest for a request head. False when none waits.
    bool evictLongestWaiting() {
        std::shared_ptr<SessionLink> victim;
        std::int64_t oldest = 0;
        {
            std::lock_guard lock(linksMutex);
            for (const auto& weak : links) {
                auto link = weak.lock();
                if (!link)
                    continue;
                const auto since = link->waitingSince.load(std::memory_order_relaxed);
                if (since != 0 && (!victim || since < oldest)) {
                    victim = std::move(link);
                    oldest = since;
                }
            }
            if (!victim)
                return false;
            // A second call before the close has run must pick another session, or two new
            // connections would count on the same place.
            victim->waitingSince.store(0, std::memory_order_relaxed);  // chosen once
        }
        // The socket belongs to the victim's strand, so the close is posted there. `close` may be
        // empty by then if the session has ended.
        asio::post(victim->executor, [victim] {
            if (victim->close)
                victim->close();
        });
        return true;
    }

    asio::awaitable<void> acceptLoop();
    asio::awaitable<void> session(tcp::socket socket);
};

namespace {

template <class Body>
void commonHeaders(http::response<Body>& response) {
    response.set(http::field::server, kServerName);
}

http::response<http::string_body> makeResponse(int status, std::string body, unsigned version,
                                               bool keepAlive) {
    http::response<http::string_body> response{static_cast<http::status>(status), version};
    commonHeaders(response);
    if (!body.empty())
        response.set(http::field::content_type, "application/json; charset=utf-8");
    response.body() = std::move(body);
    response.keep_alive(keepAlive);
    // Derives Content-Length from the body, so it must follow the body assignment.
    response.prepare_payload();
    return response;
}

// Ends the connection after the reply: parts of the refused request may still be unread, and they
// could be taken for the next request.
http::response<http::string_body> errorResponse(int status, std::string_view message,
                                                unsigned version) {
    return makeResponse(status, toText(messageJson(message)), version, false);
}

// Counts a session for the session limit while it lives.
struct SessionCount {
    explicit SessionCount(std::atomic<std::size_t>& c) : count(c) { ++count; }
    ~SessionCount() { --count; }
    SessionCount(const SessionCount&) = delete;
    SessionCount& operator=(const SessionCount&) = delete;
    std::atomic<std::size_t>& count;
};

// After a refusal the client may still be sending (a large body, say). Closing at once would
// reset the connection and could destroy our reply before the client reads it, so read and
// drop what still comes, within a bound, before closing.
asio::awaitable<void> lingeringClose(beast::tcp_stream& stream) {
    error_code ec;
    // Tells the client that the reply is complete, while what it sends can still be read.
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(std::chrono::seconds(1));
    std::array<char, 16 * 1024> scratch{};
    std::size_t drained = 0;
    // The cap of 8 MiB is 512 full reads of 16 KiB. The loop ends sooner on end of stream, on the
    // one-second deadline or on a read error; a failed shutdown skips it.
    while (!ec && drained < 8 * 1024 * 1024) {
        auto [readEc, n] = co_await stream.async_read_some(asio::buffer(scratch), kToken);
        ec = readEc;
        drained += n;
    }
}

}  // namespace

asio::awaitable<void> Controller::State::acceptLoop() {
    auto self = shared_from_this();
    while (!stopped) {
        // Each connection gets its own strand: its handlers and the closes posted to it never run
        // at the same time, while different sessions can run in parallel.
        auto [ec, socket] = co_await acceptor.async_accept(
            asio::any_io_executor(asio::make_strand(engine->executor())), kToken);
        if (ec) {
            // stop closes the acceptor, which aborts the pending accept and brings the loop here.
            if (ec == asio::error::operation_aborted || stopped)
                co_return;
            // Out of descriptors: the waiting client is refused at once rather than left to
            // hang. Anything else: back off briefly instead of spinning.
            if (os::isOutOfDescriptors(ec.value()) &&
                os::refuseWaitingConnection(acceptor.native_handle()))
                continue;
            asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
            co_await pause.async_wait(kToken);
            continue;
        }
        // Dropped before the limit is looked at, so such a socket displaces no waiting session.
        if (os::refuseAccepted(socket.native_handle())) {
            error_code ignored;
            socket.close(ignored);
            continue;
        }
        // A flood of idle connections must not lock the client out: the longest-waiting one
        // makes room. Only sessions that are all busy turn a new connection away.
        if (sessionCount >= limits.maxSessions && !evictLongestWaiting()) {
            error_code ignored;
            socket.close(ignored);
            continue;
        }
        auto executor = socket.get_executor();
        asio::co_spawn(executor, self->session(std::move(socket)), asio::detached);
    }
}

// Serves one connection, request after request, until an error, a refusal, a reply without
// keep-alive or an upgrade to a WebSocket. The order of the locals matters: they are destroyed in
// reverse, so `unlink` empties `close` while the stream it points to still exists, and the session
// is uncounted after the stream is gone.
asio::awaitable<void> Controller::State::session(tcp::socket socket) {
    auto self = shared_from_this();
    SessionCount counted(sessionCount);
    auto link = addLink(socket.get_executor());
    beast::tcp_stream stream(std::move(socket));
    link->close = [&stream] { stream.socket().close(); };
    struct Unlink {
        std::shared_ptr<SessionLink>& link;
        ~Unlink() { link->close = nullptr; }
    } unlink{link};
    // Tested after addLink because stop sets the flag before it walks the list: a link added
    // before the walk gets a posted close, and one added later finds the flag set here.
    if (stopped)
        co_return;

    const auto acceptedAt = std::chrono::steady_clock::now();
    // Outlives each request, because a read may bring in the start of the next one.
    beast::flat_buffer buffer;
    bool refused = false;
    bool first = true;
    for (;;) {
        // A parser serves one message only, so each round makes a new one and sets its limits
        // again.
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(limits.headerLimit));
        parser.body_limit(limits.bodyLimit);

        // Until a request head is complete, closing this session loses nothing: at the session
        // limit it may be chosen to make room.
        link->waitingSince.store(first ? acceptedAt.time_since_epoch().count() : ticksNow(),
                                 std::memory_order_relaxed);
        // Bytes left in the buffer already belong to the next request, so the idle wait is skipped
        // for them.
        if (!first && buffer.size() == 0) {
            // Kept alive: the next request may be long in coming, but once it starts it must
            // be complete within the request time.
            stream.expires_after(limits.idleTimeout);
            auto [waitEc, n] = co_await stream.async_read_some(buffer.prepare(2048), kToken);
            if (waitEc)
                break;
            buffer.commit(n);
        }
        // The first deadline counts from the accept, so time spent before this point is not given
        // back.
        if (first)
            stream.expires_at(acceptedAt + limits.firstRequestTimeout);
        else
            stream.expires_after(limits.requestTimeout);
        auto [readEc, headerBytes] =
            co_await http::async_read_header(stream, buffer, parser, kToken);
        (void)headerBytes;
        link->waitingSince.store(0, std::memory_order_relaxed);
        first = false;
        if (readEc) {
            if (readEc == http::error::header_limit) {
                // Beast writes HTTP/1.1 as 11; it is used here because the client's version may
                // not have been read yet.
                auto response = errorResponse(431, "request header too large", 11);
                stream.expires_after(limits.requestTimeout);
                co_await http::async_write(stream, response, kToken);
                refused = true;
            } else if (readEc == http::error::body_limit) {
                // A declared Content-Length above the limit is caught with the header.
                auto response = errorResponse(413, "request body too large", 11);
                stream.expires_after(limits.requestTimeout);
                co_await http::async_write(stream, response, kToken);
                refused = true;
            } else if (readEc != http::error::end_of_stream && readEc != beast::error::timeout &&
                       readEc != asio::error::operation_aborted &&
                       readEc != asio::error::connection_reset && readEc != asio::error::eof) {
                // Other errors are taken as bad syntax. A connection that ended, was reset or
                // aborted, or timed out gets no reply.
                auto response = errorResponse(400, "malformed request", 11);
                stream.expires_after(limits.requestTimeout);
                co_await http::async_write(stream, response, kToken);
                refused = true;
            }
            break;
        }

        const auto& header = parser.get();
        const unsigned version = header.version();
        GuardHeaders guard;
        if (auto it = header.find(http::field::host); it != header.end())
            guard.host = it->value();
        if (auto it = header.find(http::field::origin); it != header.end())
            guard.origin = it->value();
        if (auto it = header.find("Sec-Fetch-Site"); it != header.end())
            guard.secFetchSite = it->value();
        // Decided from the header alone, before the body is read, a 100 Continue is sent or an
        // upgrade is made, so it covers WebSocket requests as well.
        if (auto reason = refuseReason(guard, served)) {
            engine->log(LogLevel::Warning, "controller refused a request: " + *reason);
            auto response = errorResponse(403, *reason, version);
            stream.expires_after(limits.requestTimeout);
            co_await http::async_write(stream, response, kToken);
            refused = true;
            break;
        }

        stream.expires_after(limits.requestTimeout);
        // Such a client holds its body back until it is told to go on. When the parser is done
        // there is no body to wait for.
        if (auto it = header.find(http::field::expect);
            it != header.end() && beast::iequals(it->value(), "100-continue") &&
            !parser.is_done()) {
            http::response<http::empty_body> goOn{http::status::continue_, version};
            commonHeaders(goOn);
            auto [ec, n] = co_await http::async_write(stream, goOn, kToken);
            (void)n;
            if (ec)
                break;
        }

        // Continues with the same parser and buffer, so body bytes that came with the header are
        // used.
        auto [bodyEc, bodyBytes] = co_await http::async_read(stream, buffer, parser, kToken);
        (void)bodyBytes;
        if (bodyEc) {
            // A chunked body declares no length, so one above the limit is caught here and not
            // with the header.
            if (bodyEc == http::error::body_limit) {
                auto response = errorResponse(413, "request body too large", version);
                co_await http::async_write(stream, response, kToken);
                refused = true;
            }
            break;
        }

        auto request = parser.release();
        if (websocket::is_upgrade(request)) {
            auto route = routeStream(request.target());
            if (auto* refused = std::get_if<std::pair<int, std::string>>(&route)) {
                auto response = errorResponse(refused->first, refused->second, version);
                co_await http::async_write(stream, response, kToken);
                break;
            }
            // The stream is about to be moved away, while `close` points to the local one. The
            // link goes along to serveStream.
            link->close = nullptr;
            const auto streamRoute = std::get<StreamRoute>(route);
            co_await serveStream(std::move(stream), std::move(request), streamRoute, engine, limits,
                                 link);
            co_return;
        }

        ApiResponse reply;
        try {
            // A named request: GCC 12 mishandles temporaries inside a co_await expression.
            ApiRequest apiRequest{std::string(request.method_string()),
                                  std::string(request.target()), std::move(request.body())};
            reply = co_await handler.handle(std::move(apiRequest));
        } catch (const std::exception& e) {
            engine->log(LogLevel::Error, std::string("controller request failed: ") + e.what());
            reply = ApiResponse{500, toText(messageJson(e.what()))};
        }
        // Only the body was moved out of `request`; the version and headers that keep_alive reads
        // are intact. Once stop has been called, the reply ends the connection.
        const bool keepAlive = request.keep_alive() && !stopped;
        auto response = makeResponse(reply.status, std::move(reply.body), version, keepAlive);
        auto [writeEc, written] = co_await http::async_write(stream, response, kToken);
        (void)written;
        if (writeEc || !keepAlive)
            break;
    }
    // Skipped after stop, so that shutting down does not wait up to a second for the client.
    if (refused && !stopped)
        co_await lingeringClose(stream);
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.socket().close(ignored);
}

Controller::Controller(std::shared_ptr<EngineApi> engine, ControllerLimits limits)
    : state_(std::make_shared<State>(std::move(engine), limits)) {}

Controller::~Controller() {
    stop();
}

tcp::endpoint Controller::start(const tcp::endpoint& requested) {
    auto& acceptor = state_->acceptor;
    acceptor.open(requested.protocol());
    error_code claimed;
    os::claimListenAddress(acceptor, claimed);
    if (claimed)
        throw boost::system::system_error(claimed, "cannot set up the controller's socket");
    error_code ec;
    acceptor.bind(requested, ec);
    // If port 9090 is taken or not allowed, port 0 makes the system pick a free one on the same
    // address, so callers must use the returned endpoint and not the requested one.
    if (ec == asio::error::address_in_use || ec == asio::error::access_denied) {
        acceptor.bind(tcp::endpoint(requested.address(), 0), ec);
    }
    if (ec) {
        error_code ignored;
        acceptor.close(ignored);
        throw boost::system::system_error(ec, "cannot bind the controller");
    }
    acceptor.listen(asio::socket_base::max_listen_connections);
    // Read back after the bind, which turns port 0 into the real number, and stored before the
    // accept loop starts because sessions read it without a lock.
    state_->served = acceptor.local_endpoint();
    asio::co_spawn(acceptor.get_executor(), state_->acceptLoop(), asio::detached);
    return state_->served;
}

void Controller::stop() {
    // exchange lets only the first call through, so the destructor may follow an explicit stop.
    // The closing is posted and not waited for: sessions can still be ending when stop returns.
    if (state_->stopped.exchange(true))
        return;
    auto state = state_;
    // The accept loop uses the acceptor on this strand, so the close must run there; the copied
    // pointer keeps the State alive until then.
    asio::post(state->acceptor.get_executor(), [state] {
        error_code ignored;
        state->acceptor.close(ignored);
    });
    std::lock_guard lock(state->linksMutex);
    for (auto& weak : state->links) {
        if (auto link = weak.lock()) {
            // The weak pointer does not prolong a finished session's link, and an empty `close`
            // means there is nothing to close through it.
            asio::post(link->executor, [weakLink = std::weak_ptr<SessionLink>(link)] {
                if (auto l = weakLink.lock(); l && l->close)
                    l->close();
            });
        }
    }
    state->links.clear();
}

tcp::endpoint Controller::endpoint() const {
    // A default endpoint until start has bound the socket.
    return state_->served;
}

}  // namespace clash::controller
