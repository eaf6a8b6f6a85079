#include "tunnel/udp_relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <exception>
#include <vector>

namespace clash {

using SteadyClock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr std::size_t kMaxDatagram = 64 * 1024;

// Spawned coroutines end quietly: a session never takes the engine's threads down.
void spawnQuiet(const asio::any_io_executor& ex, asio::awaitable<void> aw) {
    asio::co_spawn(ex, std::move(aw), [](std::exception_ptr) {});
}

}  // namespace

struct UdpRelay::Session {
    enum class State { Opening, Open, Refused, Closed };

    Session(std::string k, const Metadata& m, const asio::any_io_executor& ex)
        : key(std::move(k)), md(m), idle(ex), lastActivity(SteadyClock::now()) {}

    std::string key;
    Metadata md;
    State state = State::Opening;
    Tunnel::UdpDialed dialed;
    std::deque<std::vector<std::uint8_t>> queue;
    std::size_t queuedBytes = 0;
    bool sending = false;
    asio::steady_timer idle;
    SteadyClock::time_point lastActivity;
};

UdpRelay::UdpRelay(Tunnel& tunnel, asio::any_io_executor strand, UdpRelayLimits limits,
                   ReplySink sink)
    : tunnel_(tunnel), strand_(std::move(strand)), limits_(limits), sink_(std::move(sink)) {}

UdpRelay::~UdpRelay() = default;

void UdpRelay::send(const Metadata& md, std::span<const std::uint8_t> payload) {
    if (closed_)
        return;
    std::string key = md.destination.toString();
    auto it = sessions_.find(key);
    if (it == sessions_.end()) {
        if (sessions_.size() >= std::max<std::size_t>(1, limits_.maxSessions))
            evictOldest();
        auto s = std::make_shared<Session>(key, md, strand_);
        it = sessions_.emplace(std::move(key), s).first;
        spawnQuiet(strand_, run(shared_from_this(), s));
    }
    const SessionPtr& s = it->second;
    s->lastActivity = SteadyClock::now();
    if (s->state == Session::State::Refused)
        return;
    if (s->queue.size() >= limits_.maxQueuedPackets ||
        s->queuedBytes + payload.size() > limits_.maxQueuedBytes)
        return;
    s->queue.emplace_back(payload.begin(), payload.end());
    s->queuedBytes += payload.size();
    kickSender(s);
}

void UdpRelay::close() {
    closed_ = true;
    std::vector<SessionPtr> all;
    all.reserve(sessions_.size());
    for (auto& [key, s] : sessions_)
        all.push_back(s);
    for (auto& s : all)
        endSession(s);
}

void UdpRelay::evictOldest() {
    SessionPtr oldest;
    for (auto& [key, s] : sessions_)
        if (!oldest || s->lastActivity < oldest->lastActivity)
            oldest = s;
    if (oldest)
        endSession(oldest);
}

void UdpRelay::endSession(const SessionPtr& s) {
    if (s->state == Session::State::Closed)
        return;
    s->state = Session::State::Closed;
    if (auto it = sessions_.find(s->key); it != sessions_.end() && it->second == s)
        sessions_.erase(it);
    s->queue.clear();
    s->queuedBytes = 0;
    s->idle.cancel();
    // Pending receives and sends end with an error; the coroutines holding `s` then finish.
    if (s->dialed.conn)
        s->dialed.conn->close();
    s->dialed.tracked.reset();
}

void UdpRelay::kickSender(const SessionPtr& s) {
    if (s->state != Session::State::Open || s->sending || s->queue.empty())
        return;
    s->sending = true;
    spawnQuiet(strand_, sendLoop(shared_from_this(), s));
}

asio::awaitable<void> UdpRelay::run(std::shared_ptr<UdpRelay> self, SessionPtr s) {
    error_code ec;
    Tunnel::UdpDialed dialed = co_await self->tunnel_.dialUdp(s->md, ec);
    if (s->state == Session::State::Closed) {
        // Evicted or the association ended while the outbound was opening.
        if (dialed.conn)
            dialed.conn->close();
        co_return;
    }
    if (ec) {
        // The entry stays until idle so that a stream of datagrams to a refused destination
        // neither dials again nor logs again for each one.
        s->state = Session::State::Refused;
        s->queue.clear();
        s->queuedBytes = 0;
        co_await watchdog(self, s);
        self->endSession(s);
        co_return;
    }
    s->dialed = std::move(dialed);
    s->state = Session::State::Open;
    std::weak_ptr<UdpRelay> weakSelf = self;
    std::weak_ptr<Session> weakSession = s;
    s->dialed.tracked->setCloser([strand = self->strand_, weakSelf, weakSession] {
        asio::post(strand, [weakSelf, weakSession] {
            auto relay = weakSelf.lock();
            auto session = weakSession.lock();
            if (relay && session)
                relay->endSession(session);
        });
    });
    self->kickSender(s);
    spawnQuiet(self->strand_, watchdog(self, s));
    co_await receiveLoop(self, s);
    self->endSession(s);
}

asio::awaitable<void> UdpRelay::receiveLoop(std::shared_ptr<UdpRelay> self, SessionPtr s) {
    std::vector<std::uint8_t> buffer(kMaxDatagram);
    // Owned by the session, which `s` keeps alive: ending the session closes it, never frees it.
    PacketConn* conn = s->dialed.conn.get();
    for (;;) {
        Destination from;
        error_code ec;
        const std::size_t n = co_await conn->receiveFrom(asio::buffer(buffer), from, ec);
        if (s->state != Session::State::Open)
            co_return;
        if (ec == asio::error::connection_refused)
            continue;  // an ICMP error for an earlier datagram
        if (ec)
            co_return;
        s->lastActivity = SteadyClock::now();
        s->dialed.tracked->addDownload(n);
        // A client that named a host gets its answers under that name.
        if (s->md.destination.isDomain() && !from.isDomain() && from.port == s->md.destination.port)
            from = s->md.destination;
        if (!self->closed_ && self->sink_)
            self->sink_(from, {buffer.data(), n});
    }
}

asio::awaitable<void> UdpRelay::sendLoop(std::shared_ptr<UdpRelay> self, SessionPtr s) {
    PacketConn* conn = s->dialed.conn.get();
    while (s->state == Session::State::Open && !s->queue.empty()) {
        std::vector<std::uint8_t> datagram = std::move(s->queue.front());
        s->queue.pop_front();
        s->queuedBytes -= datagram.size();
        // Counted as it leaves the queue, as the TCP relay counts before writing: the answer
        // may come back before this coroutine runs again.
        s->dialed.tracked->addUpload(datagram.size());
        error_code ec;
        co_await conn->sendTo(asio::buffer(datagram), s->md.destination, ec);
        // A failed datagram is lost, as on any UDP path; a broken outbound also ends the
        // receive loop, which ends the session.
        if (s->state != Session::State::Open)
            break;
    }
    s->sending = false;
    (void)self;
}

asio::awaitable<void> UdpRelay::watchdog(std::shared_ptr<UdpRelay> self, SessionPtr s) {
    const auto idle = self->limits_.idleTimeout;
    for (;;) {
        if (s->state == Session::State::Closed)
            co_return;
        s->idle.expires_at(s->lastActivity + idle);
        auto [ec] = co_await s->idle.async_wait(kTuple);
        if (s->state == Session::State::Closed)
            co_return;
        if (ec && ec != asio::error::operation_aborted)
            co_return;
        if (SteadyClock::now() - s->lastActivity >= idle) {
            self->endSession(s);
            co_return;
        }
    }
}

}  // namespace clash
