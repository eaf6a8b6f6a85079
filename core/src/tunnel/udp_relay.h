// The UDP sessions of one client association. Each destination the client names gets its own
// session: routed through the rules like a TCP connection, carried by its outbound's
// PacketConn, and listed as one "udp" connection (chains, rule, bytes) until it has been idle
// for the idle time, is closed by id, or the association ends. Replies come back through the
// association's sink with the sender the outbound reports.
//
// Everything runs on the strand given at construction; send() and close() must be called there.
// Memory is bounded: a fixed number of sessions (the least recently used one makes room), a
// capped queue per session while its outbound is opening or busy; datagrams beyond it are
// dropped, as UDP may drop them anyway.
#pragma once

#include "tunnel/tunnel.h"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>

namespace clash {

struct UdpRelayLimits {
    std::size_t maxSessions = 32;       // destinations per association
    std::size_t maxQueuedPackets = 64;  // per session, waiting to be sent upstream
    std::size_t maxQueuedBytes = 512 * 1024;
    std::chrono::milliseconds idleTimeout{60000};
};

class UdpRelay : public std::enable_shared_from_this<UdpRelay> {
public:
    // Called on the strand for each reply.
    using ReplySink =
        std::function<void(const Destination& from, std::span<const std::uint8_t> payload)>;

    UdpRelay(Tunnel& tunnel, asio::any_io_executor strand, UdpRelayLimits limits, ReplySink sink);
    ~UdpRelay();
    UdpRelay(const UdpRelay&) = delete;
    UdpRelay& operator=(const UdpRelay&) = delete;

    // Queues one datagram (copied) for md.destination, opening a session for a new destination.
    void send(const Metadata& md, std::span<const std::uint8_t> payload);
    // Ends every session; later datagrams are ignored.
    void close();
    std::size_t sessionCount() const { return sessions_.size(); }

private:
    struct Session;
    using SessionPtr = std::shared_ptr<Session>;

    static asio::awaitable<void> run(std::shared_ptr<UdpRelay> self, SessionPtr s);
    static asio::awaitable<void> receiveLoop(std::shared_ptr<UdpRelay> self, SessionPtr s);
    static asio::awaitable<void> sendLoop(std::shared_ptr<UdpRelay> self, SessionPtr s);
    static asio::awaitable<void> watchdog(std::shared_ptr<UdpRelay> self, SessionPtr s);
    void kickSender(const SessionPtr& s);
    void endSession(const SessionPtr& s);
    void evictOldest();

    Tunnel& tunnel_;
    asio::any_io_executor strand_;
    UdpRelayLimits limits_;
    ReplySink sink_;
    std::map<std::string, SessionPtr> sessions_;  // by destination ("host:port")
    bool closed_ = false;
};

}  // namespace clash
