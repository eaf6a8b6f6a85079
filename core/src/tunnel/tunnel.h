// Routes a connection (mode and rules), dials its outbound, lists it with the connection
// tracker and relays bytes both ways. UDP sessions are routed and listed here too (dialUdp);
// udp_relay.h carries their datagrams.
#pragma once

#include "engine/engine_api.h"
#include "engine/running_config.h"
#include "stats/connection_tracker.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace clash {

class ProcessResolver;

struct TunnelHooks {
    std::function<std::shared_ptr<const RunningConfig>()> config;
    std::function<Mode()> mode;
    ConnectionTracker* tracker = nullptr;
    std::function<void(LogLevel, std::string)> log;
    // Whether a line at this level would reach anyone; unset: always. Lines are built only then.
    std::function<bool(LogLevel)> wants;
    std::chrono::milliseconds resolveTimeout{5000};
    // Finds the program behind a connection for process rules; unset: such rules never match.
    ProcessResolver* processes = nullptr;
    // How long a connection waits for its program before the rules go on without it: as long
    // as for a name, since a process rule that silently does not apply (a REJECT let through)
    // is worse than a slow first connection. Lookups take milliseconds unless the system stalls.
    std::chrono::milliseconds processTimeout{5000};
    std::chrono::seconds idleTimeout{600};
    // Once one direction has ended, the other is closed after this long without a byte.
    std::chrono::milliseconds halfClosedIdleTimeout{30'000};
};

struct Route {
    Outbound* outbound = nullptr;
    std::string rule;  // "DomainSuffix", ...; empty in global and direct modes
    std::string rulePayload;
};

class Tunnel {
public:
    explicit Tunnel(TunnelHooks hooks) : hooks_(std::move(hooks)) {}

    struct Dialed {
        std::shared_ptr<const RunningConfig> config;  // keeps the outbound alive
        std::unique_ptr<ProxyStream> stream;
        TrackedHandle conn;
    };

    // Chooses the outbound for `md` (may resolve the name for IP rules and set md.resolvedIp).
    asio::awaitable<Route> route(const RunningConfig& config, Metadata& md);

    // Routes, dials and lists the connection. On failure `ec` is set and a line is logged.
    asio::awaitable<Dialed> dial(Metadata md, error_code& ec);

    struct UdpDialed {
        std::shared_ptr<const RunningConfig> config;  // keeps the outbound alive
        std::unique_ptr<PacketConn> conn;
        TrackedHandle tracked;  // listed with network "udp" while it lives
    };

    // Routes `md` (network set to UDP), opens a PacketConn through the chosen outbound and
    // lists it. On failure `ec` is set (operation_not_supported when the outbound that would
    // carry it has no UDP) and a line is logged.
    asio::awaitable<UdpDialed> dialUdp(Metadata md, error_code& ec);

    // How relay() treats a pair of plain TCP streams. Wait: it returns when the relay ends.
    // HandOver: it takes both sockets over and returns as soon as the bytes move by completion
    // handlers, so the caller's coroutine frames are freed while the connection idles. Pairs
    // with an encrypted stream always wait.
    enum class PlainTcp { Wait, HandOver };

    // Relays until both directions end, the idle time-out passes or the connection is closed
    // by id. `initialUpload` is sent upstream first.
    asio::awaitable<void> relay(ProxyStream& client, Dialed& dialed,
                                std::string_view initialUpload = {},
                                PlainTcp plain = PlainTcp::Wait);

    const TunnelHooks& hooks() const { return hooks_; }

private:
    // Resolves the destination's name for IP rules; false when it does not resolve in time.
    asio::awaitable<bool> resolveDestination(Metadata& md);
    // Sets md.process; false when the answer did not come in time (md.process is then empty).
    asio::awaitable<bool> lookUpProcess(Metadata& md);

    template <class MakeText>
    void logLine(LogLevel level, MakeText makeText) const {
        if (hooks_.log && (!hooks_.wants || hooks_.wants(level)))
            hooks_.log(level, makeText());
    }

    TunnelHooks hooks_;
};

}  // namespace clash
