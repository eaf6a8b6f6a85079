// The WebSocket half of the controller. Four coroutines share one subscriber on its strand:
// the producer queues messages, the writer alone writes (messages, pings and the close frame,
// so Beast never has two of them outstanding), the reader notices whatever the peer sends,
// and the watchdog asks for pings and closes a peer that answers none.
#include "controller/stream_session.h"

#include "config/wire.h"
#include "controller/controller_json.h"
#include "controller/url_text.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <optional>

namespace clash::controller {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

struct Subscriber {
    Subscriber(beast::tcp_stream stream, const asio::any_io_executor& ex, const ControllerLimits& l)
        : ws(std::move(stream)), limits(l), wake(ex), tick(ex), watch(ex) {}

    websocket::stream<beast::tcp_stream> ws;
    ControllerLimits limits;
    asio::steady_timer wake;   // the writer waits on it for work
    asio::steady_timer tick;   // the producer's interval
    asio::steady_timer watch;  // the watchdog's ping interval, then the bound on closing
    std::deque<std::string> queue;
    std::size_t queuedBytes = 0;
    std::shared_ptr<LogSubscription> logs;
    bool ended = false;  // the socket is closed; every coroutine stops
    bool pingDue = false;
    bool heard = true;  // something came from the peer since the last ping
    std::optional<websocket::close_reason> closing;  // the writer's last frame
    SteadyClock::time_point closingSince;

    void notify() { wake.cancel(); }

    void push(std::string message) {
        if (ended || closing)
            return;
        // One message always fits (a large /connections snapshot); more wait only for a peer
        // that keeps up. A peer that stops reading is told so and dropped, never buffered for.
        if (!queue.empty() && (queue.size() >= limits.streamQueueLimit ||
                               queuedBytes + message.size() > limits.streamQueueBytes)) {
            close({websocket::close_code::policy_error, "subscriber too slow"});
            return;
        }
        queuedBytes += message.size();
        queue.push_back(std::move(message));
        notify();
    }

    // Queues a close frame. The watchdog drops the connection if the frame cannot be sent (a
    // peer that does not read) or is not answered within the bound.
    void close(websocket::close_reason why) {
        if (ended || closing)
            return;
        closing = std::move(why);
        closingSince = SteadyClock::now();
        queue.clear();
        queuedBytes = 0;
        if (logs)
            logs->close();
        tick.cancel();
        watch.cancel();
        notify();
    }

    void end() {
        if (ended)
            return;
        ended = true;
        queue.clear();
        queuedBytes = 0;
        if (logs)
            logs->close();
        wake.cancel();
        tick.cancel();
        watch.cancel();
        beast::get_lowest_layer(ws).close();
    }
};

asio::awaitable<void> produceSamples(std::shared_ptr<Subscriber> s,
                                     std::shared_ptr<EngineApi> engine, StreamKind kind) {
    while (!s->ended && !s->closing) {
        // Paced from the start of each sample: looking up programs for a listing takes a while,
        // and the client reads the change between snapshots as a rate per interval.
        const auto due = std::chrono::steady_clock::now() + s->limits.streamInterval;
        if (kind == StreamKind::Traffic) {
            s->push(toText(trafficJson(engine->traffic())));
        } else {
            const ConnectionsSnapshot snapshot = co_await engine->listConnections();
            if (s->ended || s->closing)
                break;
            s->push(toText(snapshotJson(snapshot)));
        }
        s->tick.expires_at(due);
        co_await s->tick.async_wait(kToken);
    }
}

asio::awaitable<void> produceLogs(std::shared_ptr<Subscriber> s) {
    const auto logs = s->logs;
    while (!s->ended && !s->closing) {
        auto entry = co_await logs->next();
        if (!entry) {
            // The engine is closing its log hub: end the stream properly.
            s->close({websocket::close_code::going_away, "core stopping"});
            break;
        }
        s->push(toText(logJson(*entry)));
    }
}

asio::awaitable<void> readPeer(std::shared_ptr<Subscriber> s) {
    beast::flat_buffer incoming;
    for (;;) {
        auto [ec, n] = co_await s->ws.async_read(incoming, kToken);
        (void)n;
        if (ec)
            break;
        s->heard = true;
        incoming.consume(incoming.size());
    }
    // The peer closed, vanished or answered our close frame.
    s->end();
}

asio::awaitable<void> watchPeer(std::shared_ptr<Subscriber> s) {
    while (!s->ended) {
        if (s->closing) {
            s->watch.expires_at(s->closingSince + s->limits.streamCloseTimeout);
            auto [ec] = co_await s->watch.async_wait(kToken);
            if (!ec)
                s->end();  // the close frame went unsent or unanswered
            continue;
        }
        s->watch.expires_after(s->limits.streamPingInterval);
        auto [ec] = co_await s->watch.async_wait(kToken);
        if (ec || s->ended || s->closing)
            continue;
        if (!s->heard) {
            s->close({websocket::close_code::policy_error, "no answer to ping"});
            continue;
        }
        s->heard = false;
        s->pingDue = true;
        s->notify();
    }
}

asio::awaitable<void> writePeer(std::shared_ptr<Subscriber> s) {
    while (!s->ended) {
        if (s->closing) {
            auto [ec] = co_await s->ws.async_close(*s->closing, kToken);
            (void)ec;
            break;
        }
        if (s->pingDue) {
            s->pingDue = false;
            auto [ec] = co_await s->ws.async_ping({}, kToken);
            if (ec)
                break;
            continue;
        }
        if (!s->queue.empty()) {
            const std::string message = std::move(s->queue.front());
            s->queue.pop_front();
            s->queuedBytes -= message.size();
            auto [ec, n] = co_await s->ws.async_write(asio::buffer(message), kToken);
            (void)n;
            if (ec)
                break;
            continue;
        }
        s->wake.expires_at(SteadyClock::time_point::max());
        co_await s->wake.async_wait(kToken);
    }
    s->end();
}

}  // namespace

std::variant<StreamRoute, std::pair<int, std::string>> routeStream(std::string_view targetText) {
    const auto target = parseTarget(targetText);
    if (!target)
        return std::pair{400, std::string("malformed request target")};
    if (target->segments.size() != 1)
        return std::pair{404, std::string("not found")};
    const auto& name = target->segments[0];
    if (name == "traffic")
        return StreamRoute{StreamKind::Traffic};
    if (name == "connections")
        return StreamRoute{StreamKind::Connections};
    if (name == "logs") {
        StreamRoute route{StreamKind::Logs};
        if (const auto level = queryValue(*target, "level"); level && !level->empty()) {
            const auto parsed = logLevelFromText(*level);
            if (!parsed)
                return std::pair{400, "unknown log level \"" + *level + "\""};
            route.level = *parsed;
        }
        return route;
    }
    return std::pair{404, std::string("not found")};
}

asio::awaitable<void> serveStream(beast::tcp_stream stream, UpgradeRequest request,
                                  StreamRoute route, std::shared_ptr<EngineApi> engine,
                                  ControllerLimits limits, std::shared_ptr<SessionLink> link) {
    const auto executor = co_await asio::this_coro::executor;
    // The HTTP deadlines end with the upgrade; from here on the watchdog keeps time.
    stream.expires_never();
    auto s = std::make_shared<Subscriber>(std::move(stream), executor, limits);
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = limits.streamCloseTimeout;  // the upgrade answer and the close
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    s->ws.set_option(timeouts);
    s->ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
        response.set(http::field::server, kServerName);
    }));
    s->ws.read_message_max(64 * 1024);
    // Pongs (and pings, and a close) count as hearing from the peer. The stream owns the
    // callback and the subscriber owns the stream, so a plain pointer cannot dangle.
    Subscriber* const raw = s.get();
    s->ws.control_callback([raw](websocket::frame_type, beast::string_view) { raw->heard = true; });

    link->close = [s] { s->end(); };
    struct Unlink {
        std::shared_ptr<SessionLink>& link;
        ~Unlink() { link->close = nullptr; }
    } unlink{link};

    // Subscribed before the upgrade is answered: a line logged the moment the peer sees the
    // answer is already queued for it, never lost in between.
    if (route.kind == StreamKind::Logs)
        s->logs = engine->subscribeLogs(route.level);
    auto [acceptEc] = co_await s->ws.async_accept(request, kToken);
    if (acceptEc) {
        s->end();
        co_return;
    }
    s->ws.text(true);
    if (route.kind == StreamKind::Logs) {
        asio::co_spawn(executor, produceLogs(s), asio::detached);
    } else {
        asio::co_spawn(executor, produceSamples(s, engine, route.kind), asio::detached);
    }
    asio::co_spawn(executor, readPeer(s), asio::detached);
    asio::co_spawn(executor, watchPeer(s), asio::detached);
    co_await writePeer(s);
}

}  // namespace clash::controller
