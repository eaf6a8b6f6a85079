#include "tunnel/tunnel.h"

#include "common/uuid.h"
#include "tunnel/buffer_pool.h"

#include <boost/asio/as_tuple.hpp>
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

struct RelayState {
    ProxyStream* client = nullptr;
    ProxyStream* upstream = nullptr;
    bool alive = true;
    std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
    void closeBoth() {
        if (!alive) return;
        client->close();
        upstream->close();
    }
};

asio::awaitable<void> pump(ProxyStream& from, ProxyStream& to, RelayState& state, TrackedConnection& conn,
                           bool upload) {
    RelayBuffer buffer;
    error_code ec;
    for (;;) {
        if (!buffer) {
            co_await from.waitReadable(ec);
            if (ec) break;
            buffer.acquire();
        }
        const std::size_t n = co_await from.readSome(asio::buffer(buffer.data(), RelayBuffer::kSize), ec);
        if (n > 0) {
            state.lastActivity = std::chrono::steady_clock::now();
            if (upload) conn.addUpload(n);
            else conn.addDownload(n);
            error_code wec;
            co_await to.writeAll(asio::buffer(buffer.data(), n), wec);
            if (wec) {
                ec = wec;
                break;
            }
        }
        if (ec) break;
        if (n < RelayBuffer::kSize) buffer.release();  // drained: an idle stream holds no buffer
    }
    buffer.release();
    if (ec == asio::error::eof) {
        error_code ignored;
        co_await to.shutdownWrite(ignored);
    } else {
        state.closeBoth();
    }
}

asio::awaitable<void> watchdog(RelayState& state, std::chrono::seconds idle) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_at(state.lastActivity + idle);
        auto [ec] = co_await timer.async_wait(kTuple);
        if (ec) co_return;  // cancelled: the relay ended
        if (std::chrono::steady_clock::now() - state.lastActivity >= idle) co_return;
    }
}

std::string describeChains(const Route& route, const std::vector<std::string>& chains) {
    if (!route.outbound) return "?";
    std::string s = route.outbound->name();
    if (!chains.empty() && chains.front() != route.outbound->name()) s += "[" + chains.front() + "]";
    return s;
}

}  // namespace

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
    auto outcome = config.rules.match(md, config.geo.get(), m);
    if (outcome == RuleSet::Outcome::NeedsResolve) {
        using namespace asio::experimental::awaitable_operators;
        auto ex = co_await asio::this_coro::executor;
        tcp::resolver resolver(ex);
        asio::steady_timer timer(ex, hooks_.resolveTimeout);
        auto result = co_await (resolver.async_resolve(md.destination.host, std::to_string(md.destination.port), kTuple) ||
                                timer.async_wait(kTuple));
        bool resolved = false;
        if (result.index() == 0) {
            auto [ec, results] = std::get<0>(result);
            if (!ec && !results.empty()) {
                md.resolvedIp = results.begin()->endpoint().address();
                resolved = true;
            }
        }
        outcome = config.rules.match(md, config.geo.get(), m, resolved);
    }
    if (outcome == RuleSet::Outcome::Matched) {
        r.outbound = config.ordered.at(m.target);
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
    const std::string src = Destination{{}, md.sourceIp, md.sourcePort}.toString();
    const std::string dst = md.destination.toString();
    const std::string how = r.rule.empty() ? std::string() : " match " + r.rule + "(" + r.rulePayload + ")";
    if (ec || !d.stream) {
        if (!ec) ec = asio::error::connection_refused;
        if (r.outbound == d.config->reject || (!chains.empty() && chains.front() == "REJECT")) {
            hooks_.log(LogLevel::Info, "[TCP] " + src + " --> " + dst + how + " using " + describeChains(r, chains));
        } else {
            hooks_.log(LogLevel::Warning, "[TCP] dial " + r.outbound->name() + how + " " + src + " --> " + dst +
                                              " error: " + ec.message());
        }
        d.stream.reset();
        co_return d;
    }
    hooks_.log(LogLevel::Info, "[TCP] " + src + " --> " + dst + how + " using " + describeChains(r, chains));
    ConnectionInfo info;
    info.id = makeUuid();
    info.start = std::chrono::system_clock::now();
    info.chains = std::move(chains);
    info.rule = std::move(r.rule);
    info.rulePayload = std::move(r.rulePayload);
    info.metadata = std::move(md);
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
    const std::string src = Destination{{}, md.sourceIp, md.sourcePort}.toString();
    const std::string dst = md.destination.toString();
    const std::string how = r.rule.empty() ? std::string() : " match " + r.rule + "(" + r.rulePayload + ")";
    if (ec || !d.conn) {
        if (!ec) ec = asio::error::connection_refused;
        if (r.outbound == d.config->reject || (!chains.empty() && chains.front() == "REJECT")) {
            hooks_.log(LogLevel::Info, "[UDP] " + src + " --> " + dst + how + " using " + describeChains(r, chains));
        } else if (ec == asio::error::operation_not_supported) {
            const std::string& refuser = chains.empty() ? r.outbound->name() : chains.front();
            hooks_.log(LogLevel::Info, "[UDP] " + src + " --> " + dst + how + " using " + describeChains(r, chains) +
                                           ": " + refuser + " does not support UDP, datagrams dropped");
        } else {
            hooks_.log(LogLevel::Warning, "[UDP] dial " + r.outbound->name() + how + " " + src + " --> " + dst +
                                              " error: " + ec.message());
        }
        d.conn.reset();
        co_return d;
    }
    hooks_.log(LogLevel::Info, "[UDP] " + src + " --> " + dst + how + " using " + describeChains(r, chains));
    ConnectionInfo info;
    info.id = makeUuid();
    info.start = std::chrono::system_clock::now();
    info.chains = std::move(chains);
    info.rule = std::move(r.rule);
    info.rulePayload = std::move(r.rulePayload);
    info.metadata = std::move(md);
    d.tracked = TrackedHandle(*hooks_.tracker, hooks_.tracker->open(std::move(info)));
    co_return d;
}

asio::awaitable<void> Tunnel::relay(ProxyStream& client, Dialed& dialed, std::string_view initialUpload) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    auto state = std::make_shared<RelayState>();
    state->client = &client;
    state->upstream = dialed.stream.get();
    TrackedConnection& conn = *dialed.conn;
    conn.setCloser([ex, state] { asio::post(ex, [state] { state->closeBoth(); }); });

    if (!initialUpload.empty()) {
        error_code ec;
        conn.addUpload(initialUpload.size());
        co_await dialed.stream->writeAll(asio::buffer(initialUpload.data(), initialUpload.size()), ec);
        if (ec) {
            state->alive = false;
            co_return;
        }
    }
    co_await ((pump(client, *dialed.stream, *state, conn, true) && pump(*dialed.stream, client, *state, conn, false)) ||
              watchdog(*state, hooks_.idleTimeout));
    state->closeBoth();
    state->alive = false;
}

}  // namespace clash
