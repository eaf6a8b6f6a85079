#include "tunnel/tunnel.h"

#include "common/resolve_hook.h"
#include "common/uuid.h"
#include "os/socket_now.h"
#include "outbound/tcp_stream.h"
#include "stats/process_resolver.h"
#include "tunnel/buffer_pool.h"
#include "tunnel/plain_relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace clash {

using asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// What the two directions of one relay share. Only touched on the session's strand.
struct RelayState : std::enable_shared_from_this<RelayState> {
    explicit RelayState(const asio::any_io_executor& ex) : watchdog(ex), downloadDone(ex) {}
    ProxyStream* client = nullptr;
    ProxyStream* upstream = nullptr;
    bool alive = true;
    bool downloadRunning = false;
    std::chrono::milliseconds idle{600'000};
    std::chrono::milliseconds halfClosedIdle{30'000};
    bool halfClosed = false;
    asio::steady_timer watchdog;      // the idle deadline, kept by a plain handler
    asio::steady_timer downloadDone;  // cancelled when the download direction ends
    std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
    void closeBoth() {
        if (!alive)
            return;
        client->close();
        upstream->close();
    }
    void directionEnded();
};

// Closes both ends once nothing has moved for the idle time. A handler, not a coroutine:
// an idle connection keeps only the timer's pending wait.
void armWatchdog(const std::shared_ptr<RelayState>& state) {
    state->watchdog.expires_at(state->lastActivity + state->idle);
    state->watchdog.async_wait([state](const error_code& ec) {
        if (ec || !state->alive)
            return;  // cancelled: the relay ended
        if (std::chrono::steady_clock::now() - state->lastActivity >= state->idle) {
            state->closeBoth();
            return;
        }
        armWatchdog(state);
    });
}

// One side has finished sending. The other direction may still carry an answer, but a peer
// that never closes must not hold both descriptors and the listing for the full idle time:
// from now on a shorter idle bound applies.
void RelayState::directionEnded() {
    if (!alive || halfClosed)
        return;
    halfClosed = true;
    if (halfClosedIdle >= idle)
        return;
    idle = halfClosedIdle;
    lastActivity = std::chrono::steady_clock::now();
    armWatchdog(shared_from_this());  // replaces the pending wait
}

constexpr int kBurst = 16;  // full reads in a row without a suspension before others get a turn

void account(RelayState& state, TrackedConnection& conn, bool upload, std::size_t n) {
    state.lastActivity = std::chrono::steady_clock::now();
    if (upload)
        conn.addUpload(n);
    else
        conn.addDownload(n);
}

// Through a buffer, when at least one side is an encrypted stream (plain TCP pairs go through
// plain_relay). While the source is idle it waits for readability without a buffer, and a
// drained source gives its buffer back.
asio::awaitable<void> copyPump(ProxyStream& from, ProxyStream& to, RelayState& state,
                               TrackedConnection& conn, bool upload, error_code& ec) {
    auto* const fromTcp = dynamic_cast<TcpStream*>(&from);
    auto* const toTcp = dynamic_cast<TcpStream*>(&to);
    int inARow = 0;
    RelayBuffer buffer;
    for (;;) {
        std::size_t n = 0;
        if (fromTcp) {
            if (!buffer) {
                char peek = 0;
                auto [pec, pn] = co_await fromTcp->socket().async_receive(
                    asio::buffer(&peek, 1), tcp::socket::message_peek, kTuple);
                (void)pn;
                ec = pec;
                if (ec)
                    break;
                buffer.acquire();
            }
            n = os::receiveNow(fromTcp->socket(), buffer.data(), RelayBuffer::kSize, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                ec = {};
                buffer.release();
                inARow = 0;
                continue;
            }
        } else {
            if (!buffer) {
                co_await from.waitReadable(ec);
                if (ec)
                    break;
                buffer.acquire();
            }
            n = co_await from.readSome(asio::buffer(buffer.data(), RelayBuffer::kSize), ec);
        }
        if (n > 0) {
            account(state, conn, upload, n);
            error_code wec;
            std::size_t sent = 0;
            if (toTcp)
                sent = os::sendNow(toTcp->socket(), buffer.data(), n, wec);
            if (!wec && sent < n) {
                inARow = 0;
                co_await to.writeAll(asio::buffer(buffer.data() + sent, n - sent), wec);
            }
            if (wec) {
                ec = wec;
                break;
            }
        }
        if (ec)
            break;
        if (n < RelayBuffer::kSize) {
            buffer.release();  // drained: an idle stream holds no buffer
            inARow = 0;
        } else if (fromTcp && ++inARow >= kBurst) {
            inARow = 0;  // a stream that never drains still lets the others run
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
    }
}

// One direction, to its end.
asio::awaitable<void> pump(ProxyStream& from, ProxyStream& to, RelayState& state,
                           TrackedConnection& conn, bool upload) {
    error_code ec;
    co_await copyPump(from, to, state, conn, upload, ec);
    if (ec == asio::error::eof) {
        error_code ignored;
        co_await to.shutdownWrite(ignored);
        state.directionEnded();
    } else {
        state.closeBoth();
    }
}

std::string describeChains(const Route& route, const std::vector<std::string>& chains) {
    if (!route.outbound)
        return "?";
    std::string s = route.outbound->name();
    if (!chains.empty() && chains.front() != route.outbound->name())
        s += "[" + chains.front() + "]";
    return s;
}

// The parts of a dial's log lines: "SRC --> DST" and " match RULE(PAYLOAD)" (empty in global and
// direct modes).
struct DialText {
    std::string src;
    std::string dst;
    std::string how;

    DialText(const Metadata& md, const Route& r)
        : src(Destination{{}, md.sourceIp, md.sourcePort}.toString()),
          dst(md.destination.toString()),
          how(r.rule.empty() ? std::string() : " match " + r.rule + "(" + r.rulePayload + ")") {}

    // "[TCP] SRC --> DST match RULE(PAYLOAD) using CHAINS"
    std::string routed(const char* network, const Route& r,
                       const std::vector<std::string>& chains) const {
        return std::string(network) + " " + src + " --> " + dst + how + " using " +
               describeChains(r, chains);
    }
    // "[TCP] dial NAME match RULE(PAYLOAD) SRC --> DST error: MESSAGE"
    std::string failed(const char* network, const Route& r, const error_code& ec) const {
        return std::string(network) + " dial " + r.outbound->name() + how + " " + src + " --> " +
               dst + " error: " + ec.message();
    }
};

// What /connections reports of a dialled connection or UDP session.
ConnectionInfo connectionInfo(Route& r, std::vector<std::string>& chains, Metadata& md) {
    ConnectionInfo info;
    info.id = makeUuid();
    info.start = std::chrono::system_clock::now();
    info.chains = std::move(chains);
    info.rule = std::move(r.rule);
    info.rulePayload = std::move(r.rulePayload);
    info.metadata = std::move(md);
    return info;
}

}  // namespace

asio::awaitable<bool> Tunnel::resolveDestination(Metadata& md) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, hooks_.resolveTimeout);
    if (auto hook = resolveHook()) {
        error_code ec;
        auto result = co_await ((*hook)(md.destination.host, ec) || timer.async_wait(kTuple));
        if (result.index() == 0 && !ec && !std::get<0>(result).empty()) {
            md.resolvedIp = std::get<0>(result).front();
            co_return true;
        }
        co_return false;
    }
    tcp::resolver resolver(ex);
    auto result = co_await (
        resolver.async_resolve(md.destination.host, std::to_string(md.destination.port), kTuple) ||
        timer.async_wait(kTuple));
    if (result.index() == 0) {
        auto [ec, results] = std::get<0>(result);
        if (!ec && !results.empty()) {
            md.resolvedIp = results.begin()->endpoint().address();
            co_return true;
        }
    }
    co_return false;
}

asio::awaitable<bool> Tunnel::lookUpProcess(Metadata& md) {
    md.process = ProcessResolver::notFound();
    const auto query = ProcessResolver::queryFor(md);
    if (!hooks_.processes || !query)
        co_return true;
    std::vector<os::SocketQuery> queries(1, *query);
    auto answers = co_await hooks_.processes->find(std::move(queries), hooks_.processTimeout);
    if (!answers.front())
        co_return false;
    md.process = std::move(answers.front());
    co_return true;
}

asio::awaitable<Route> Tunnel::route(const RunningConfig& config, Metadata& md) {
    Route r;
    const Mode mode = hooks_.mode ? hooks_.mode() : Mode::Rule;
    if (mode == Mode::Direct) {
        r.outbound = config.direct;
        co_return r;
    }
    if (mode == Mode::Global) {
        r.outbound = config.global;
        co_return r;
    }
    RuleMatch m;
    bool canResolve = true;
    bool processLate = false;
    auto outcome = config.rules->match(md, config.geo.get(), m);
    // Each need comes at most once: afterwards the address or the process is known.
    for (int step = 0; step < 2; ++step) {
        if (outcome == RuleSet::Outcome::NeedsProcess)
            processLate = !co_await lookUpProcess(md);
        else if (outcome == RuleSet::Outcome::NeedsResolve)
            canResolve = co_await resolveDestination(md);
        else
            break;
        outcome = config.rules->match(md, config.geo.get(), m, canResolve);
    }
    // A late answer may still come: the listing asks again rather than show none.
    if (processLate)
        md.process.reset();
    if (outcome == RuleSet::Outcome::Matched) {
        r.outbound = config.ruleTargets.at(m.target);
        r.rule = std::string(ruleTypeName(m.type));
        r.rulePayload = std::string(m.payload);
    } else {
        r.outbound = config.direct;  // no rule matched: go direct, as a missing MATCH does
    }
    co_return r;
}

asio::awaitable<Tunnel::Dialed> Tunnel::dial(Metadata md, error_code& ec) {
    Dialed d;
    d.config = hooks_.config();
    Route r = co_await route(*d.config, md);
    std::vector<std::string> chains;
    d.stream = co_await r.outbound->dialTcp(md, chains, ec);
    if (ec || !d.stream) {
        if (!ec)
            ec = asio::error::connection_refused;
        if (r.outbound == d.config->reject || (!chains.empty() && chains.front() == "REJECT")) {
            logLine(LogLevel::Info, [&] { return DialText(md, r).routed("[TCP]", r, chains); });
        } else {
            logLine(LogLevel::Warning, [&] { return DialText(md, r).failed("[TCP]", r, ec); });
        }
        d.stream.reset();
        co_return d;
    }
    logLine(LogLevel::Info, [&] { return DialText(md, r).routed("[TCP]", r, chains); });
    ConnectionInfo info = connectionInfo(r, chains, md);
    d.conn = TrackedHandle(*hooks_.tracker, hooks_.tracker->open(std::move(info)));
    co_return d;
}

asio::awaitable<Tunnel::UdpDialed> Tunnel::dialUdp(Metadata md, error_code& ec) {
    UdpDialed d;
    md.network = Network::Udp;
    d.config = hooks_.config();
    Route r = co_await route(*d.config, md);
    std::vector<std::string> chains;
    ec = {};
    d.conn = co_await r.outbound->listenUdp(md, chains, ec);
    if (ec || !d.conn) {
        if (!ec)
            ec = asio::error::connection_refused;
        if (r.outbound == d.config->reject || (!chains.empty() && chains.front() == "REJECT")) {
            logLine(LogLevel::Info, [&] { return DialText(md, r).routed("[UDP]", r, chains); });
        } else if (ec == asio::error::operation_not_supported) {
            const std::string& refuser = chains.empty() ? r.outbound->name() : chains.front();
            logLine(LogLevel::Info, [&] {
                return DialText(md, r).routed("[UDP]", r, chains) + ": " + refuser +
                       " does not support UDP, datagrams dropped";
            });
        } else {
            logLine(LogLevel::Warning, [&] { return DialText(md, r).failed("[UDP]", r, ec); });
        }
        d.conn.reset();
        co_return d;
    }
    logLine(LogLevel::Info, [&] { return DialText(md, r).routed("[UDP]", r, chains); });
    ConnectionInfo info = connectionInfo(r, chains, md);
    d.tracked = TrackedHandle(*hooks_.tracker, hooks_.tracker->open(std::move(info)));
    co_return d;
}

asio::awaitable<void> Tunnel::relay(ProxyStream& client, Dialed& dialed,
                                    std::string_view initialUpload, PlainTcp plain) {
    auto ex = co_await asio::this_coro::executor;
    if (!initialUpload.empty()) {
        // A close by id meanwhile takes effect as the closer is set below.
        error_code ec;
        dialed.conn->addUpload(initialUpload.size());
        co_await dialed.stream->writeAll(asio::buffer(initialUpload.data(), initialUpload.size()),
                                         ec);
        if (ec) {
            client.close();
            dialed.stream->close();
            co_return;
        }
    }
    auto* const clientTcp = dynamic_cast<TcpStream*>(&client);
    auto* const upstreamTcp = dynamic_cast<TcpStream*>(dialed.stream.get());
    if (clientTcp && upstreamTcp) {
        PlainRelayOptions options{hooks_.idleTimeout, hooks_.halfClosedIdleTimeout, {}};
        if (plain == PlainTcp::HandOver) {
            startPlainRelay(clientTcp->socket(), upstreamTcp->socket(), true,
                            std::move(dialed.conn), std::move(dialed.config), std::move(options));
            co_return;
        }
        struct Ending {
            explicit Ending(const asio::any_io_executor& e) : timer(e) {}
            asio::steady_timer timer;
            bool ended = false;
        };
        auto ending = std::make_shared<Ending>(ex);
        options.onEnd = [ending] {
            ending->ended = true;
            ending->timer.cancel();
        };
        startPlainRelay(clientTcp->socket(), upstreamTcp->socket(), false, std::move(dialed.conn),
                        dialed.config, std::move(options));
        while (!ending->ended) {
            ending->timer.expires_at(std::chrono::steady_clock::time_point::max());
            co_await ending->timer.async_wait(kTuple);
        }
        co_return;
    }

    auto state = std::make_shared<RelayState>(ex);
    state->client = &client;
    state->upstream = dialed.stream.get();
    TrackedConnection& conn = *dialed.conn;
    conn.setCloser([ex, state] { asio::post(ex, [state] { state->closeBoth(); }); });
    // The download direction runs as its own coroutine on this strand; the upload direction
    // runs here. No operator group and no watchdog coroutine: an idle connection holds its
    // session's frames, one extra pump and a timer wait.
    state->idle = hooks_.idleTimeout;
    state->halfClosedIdle = hooks_.halfClosedIdleTimeout;
    armWatchdog(state);
    state->downloadRunning = true;
    asio::co_spawn(ex, pump(*dialed.stream, client, *state, conn, false),
                   [state](std::exception_ptr failure) {
                       if (failure)
                           state->closeBoth();  // the upload direction must not wait forever
                       state->downloadRunning = false;
                       state->downloadDone.cancel();
                   });
    std::exception_ptr failure;
    try {
        co_await pump(client, *dialed.stream, *state, conn, true);
    } catch (...) {
        failure = std::current_exception();
        state->closeBoth();
    }
    while (state->downloadRunning) {
        state->downloadDone.expires_at(std::chrono::steady_clock::time_point::max());
        co_await state->downloadDone.async_wait(kTuple);
    }
    state->watchdog.cancel();
    state->closeBoth();
    state->alive = false;
    if (failure)
        std::rethrow_exception(failure);
}

}  // namespace clash
