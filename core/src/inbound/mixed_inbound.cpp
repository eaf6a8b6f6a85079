#include "inbound/mixed_inbound.h"

#include "codec/http_request.h"
#include "codec/socks5_server.h"
#include "common/event_loops.h"
#include "inbound/socks5_udp.h"
#include "os/file_limit.h"
#include "os/listener.h"
#include "os/socket_now.h"
#include "outbound/tcp_stream.h"
#include "tunnel/buffer_pool.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace clash {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
// Handshake and body deadlines are for real sockets and Asio timers, which run on the steady
// clock; the engine's replaceable Clock (common/clock.h) is for health checks and samples.
using SteadyClock = std::chrono::steady_clock;
// Errors come back as the first tuple element instead of being thrown, so a timeout or a closed
// socket is handled as an ordinary result.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// What the sessions share: settings, never an I/O object, so a session on one event loop holds
// nothing of another loop.
struct MixedInbound::Shared {
    Tunnel& tunnel;
    InboundLimits limits;
    asio::ip::address listenAddress;  // set before the first accept; UDP relays bind here too
    std::uint16_t listenPort = 0;
    std::atomic<SteadyClock::rep> lastRefusalLog{0};  // shared by the accept loops
    std::atomic<bool> stopping{false};
    Shared(Tunnel& t, InboundLimits l) : tunnel(t), limits(l) {}
};

namespace {

// An IPv6 socket that also accepts IPv4 reports such peers in v4-mapped form. Unwrapping it gives
// one client the same source address whichever kind of socket took it.
asio::ip::address normaliseAddress(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}

// Appends what the socket already holds (up to `want` bytes) without blocking. False when
// nothing is there yet; otherwise `ec` tells an end of stream or an error. The scratch space is
// per thread and used only within this call, so no coroutine frame carries a read buffer.
bool receiveWaiting(tcp::socket& s, std::string& into, std::size_t want, std::size_t& got,
                    error_code& ec) {
    thread_local char scratch[4096];
    // Takes at most one scratch buffer per call and never more than `want`, so the caller's size
    // limit holds.
    got = os::receiveNow(s, scratch, std::min(want, sizeof scratch), ec);
    if (ec == asio::error::would_block)
        return false;
    into.append(scratch, got);
    return true;
}

// Reads some bytes, appending to `into`, unless `deadline` passes first. Bytes already waiting
// are taken at once (a handshake usually arrives in one segment): no timer, no buffer held.
asio::awaitable<std::size_t> readUntil(TcpStream& s, std::string& into, std::size_t maxTotal,
                                       SteadyClock::time_point deadline, error_code& ec) {
    for (;;) {
        // Checked before reading, since a full buffer would leave zero bytes to ask for. The
        // caller sees message_size when its parser still wants more at the limit.
        if (into.size() >= maxTotal) {
            ec = asio::error::message_size;
            co_return 0;
        }
        if (SteadyClock::now() >= deadline) {
            ec = asio::error::timed_out;  // a client trickling bytes still meets the deadline
            co_return 0;
        }
        std::size_t got = 0;
        if (receiveWaiting(s.socket(), into, maxTotal - into.size(), got, ec))
            co_return got;
        // Nothing yet: wait (bounded) until something is there. A peek, because a read
        // operation checks the socket as it starts and so cannot miss bytes that just came.
        char peek = 0;
        // The timer runs to the absolute deadline, so time spent in earlier rounds of the loop is
        // not granted again.
        asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
        // Whichever operation finishes first cancels the other; index 1 means that the timer won.
        auto result = co_await (
            s.socket().async_receive(asio::buffer(&peek, 1), tcp::socket::message_peek, kTuple) ||
            timer.async_wait(kTuple));
        if (result.index() == 1) {
            ec = asio::error::timed_out;
            co_return 0;
        }
        // A successful peek leaves its byte in the socket, and the next round takes it through
        // receiveWaiting. An end of stream arrives here as an error.
        ec = std::get<0>(std::get<0>(result));
        if (ec)
            co_return 0;
    }
}

// A write error is dropped: after this call the session either ends or goes on to the relay, which
// uses the same socket.
asio::awaitable<void> writeText(TcpStream& s, std::string_view text) {
    error_code ec;
    co_await s.writeAll(asio::buffer(text.data(), text.size()), ec);
}

// Turns a dial error into the closest SOCKS5 reply code. SOCKS5 has no code for a failed name
// lookup, so that shares HostUnreachable, and anything not listed becomes GeneralFailure.
socks5::Reply replyFor(const error_code& ec) {
    if (ec == asio::error::connection_refused)
        return socks5::Reply::ConnectionRefused;
    if (ec == asio::error::network_unreachable)
        return socks5::Reply::NetworkUnreachable;
    if (ec == asio::error::host_unreachable || ec == asio::error::host_not_found ||
        ec == asio::error::host_not_found_try_again)
        return socks5::Reply::HostUnreachable;
    if (ec == asio::error::timed_out)
        return socks5::Reply::TtlExpired;
    return socks5::Reply::GeneralFailure;
}

class Session {
public:
    Session(MixedInbound::Shared& shared, tcp::socket socket, const tcp::endpoint& peer)
        : shared_(shared), client_(std::move(socket)) {
        md_.sourceIp = normaliseAddress(peer.address());
        md_.sourcePort = peer.port();
        // Bound to one address, the accepted socket's own address is known without asking.
        tcp::endpoint local(shared_.listenAddress, shared_.listenPort);
        if (shared_.listenAddress.is_unspecified()) {
            error_code lec;
            local = client_.socket().local_endpoint(lec);
        }
        md_.inboundIp = normaliseAddress(local.address());
        md_.inboundPort = local.port();
    }

    asio::awaitable<void> run() {
        error_code ec;
        if (!os::kAcceptedSocketsHaveNoDelay)
            client_.socket().set_option(tcp::no_delay(true), ec);
        // Nothing is allocated until the client has sent something, and a client that connects
        // and says nothing waits no longer than an idle keep-alive client does.
        co_await readUntil(client_, pending_, shared_.limits.headerLimit,
                           SteadyClock::now() + shared_.limits.keepAliveTimeout, ec);
        if (ec || pending_.empty())
            co_return;
        const auto deadline = SteadyClock::now() + shared_.limits.handshakeTimeout;
        if (static_cast<unsigned char>(pending_[0]) == socks5::kVersion) {
            co_await socks(deadline);
        } else {
            co_await http(deadline);
        }
    }

private:
    asio::awaitable<void> socks(SteadyClock::time_point deadline) {
        error_code ec;
        auto bytes = [&] {
            return std::span(reinterpret_cast<const std::uint8_t*>(pending_.data()),
                             pending_.size());
        };
        std::size_t used = 0;
        bool noAuth = false;
        socks5::Parse p;
        while ((p = socks5::parseGreeting(bytes(), used, noAuth)) == socks5::Parse::NeedMore) {
            co_await readUntil(client_, pending_, 1024, deadline, ec);
            if (ec)
                co_return;
        }
        if (p == socks5::Parse::Bad)
            co_return;
        pending_.erase(0, used);
        // A client that sent its request with the greeting gets both answers in one write: one
        // segment and one wake-up for it instead of two.
        auto method = socks5::encodeMethod(noAuth ? socks5::kNoAuth : socks5::kNoAcceptable);
        socks5::Request req;
        socks5::Reply reply{};
        if (!noAuth || socks5::parseRequest(bytes(), used, req, reply) == socks5::Parse::NeedMore) {
            co_await client_.writeAll(asio::buffer(method), ec);
            method.clear();
            if (ec || !noAuth)
                co_return;
        }
        auto answer = [&](const std::vector<std::uint8_t>& r) -> asio::awaitable<void> {
            method.insert(method.end(), r.begin(), r.end());
            co_await client_.writeAll(asio::buffer(method), ec);
            method.clear();
        };

        while ((p = socks5::parseRequest(bytes(), used, req, reply)) == socks5::Parse::NeedMore) {
            co_await readUntil(client_, pending_, 1024, deadline, ec);
            if (ec)
                co_return;
        }
        const tcp::endpoint none(asio::ip::address_v4::any(), 0);
        if (p == socks5::Parse::Bad) {
            co_await answer(socks5::encodeReply(reply, none));
            co_return;
        }
        pending_.erase(0, used);
        if (req.command == static_cast<std::uint8_t>(socks5::Command::UdpAssociate)) {
            if (!method.empty())
                co_await answer({});
            if (ec)
                co_return;
            md_.type = InboundType::Socks5;
            co_await serveUdpAssociate(shared_.tunnel, shared_.limits, client_,
                                       shared_.listenAddress, req.destination);
            co_return;
        }
        if (req.command != static_cast<std::uint8_t>(socks5::Command::Connect)) {
            co_await answer(socks5::encodeReply(socks5::Reply::CommandNotSupported, none));
            co_return;
        }
        md_.type = InboundType::Socks5;
        md_.destination = req.destination;
        auto dialed = co_await shared_.tunnel.dial(md_, ec);
        if (ec) {
            co_await answer(socks5::encodeReply(replyFor(ec), none));
            co_return;
        }
        co_await answer(socks5::encodeReply(socks5::Reply::Succeeded,
                                            tcp::endpoint(md_.inboundIp, md_.inboundPort)));
        if (ec)
            co_return;
        std::string early = std::move(pending_);
        pending_ = {};
        co_await shared_.tunnel.relay(client_, dialed, early, Tunnel::PlainTcp::HandOver);
    }

    // Reads a request head from the client into `reader` (bytes stay in pending_ after it).
    asio::awaitable<bool> readHead(HttpMessageReader& reader, SteadyClock::time_point deadline) {
        // Feeds the reader whatever is held and reads more until the head is complete. False
        // covers a malformed head, the deadline and a closed connection alike.
        error_code ec;
        for (;;) {
            if (!pending_.empty()) {
                // `n` is how much the reader consumed. Removing just that much leaves the start of
                // a body, or a following request, in `pending_`.
                const std::size_t n = reader.put(pending_, ec);
                if (!ec || isNeedMore(ec)) {
                    headBytes_.append(pending_, 0, n);
                    pending_.erase(0, n);
                }
                if (reader.headDone())
                    co_return true;
                if (ec && !isNeedMore(ec))
                    co_return false;
                // Needing more input is not a failure here, so the code is cleared before the next
                // read.
                ec = {};
            }
            // Bytes the reader has not consumed may pile up to one past the header limit; at that
            // size the read fails and the head is given up.
            co_await readUntil(client_, pending_, shared_.limits.headerLimit + 1, deadline, ec);
            if (ec)
                co_return false;
        }
    }

    // Handles one request per round. The upstream connection is kept between rounds and used again
    // when the next request goes to the same destination; a CONNECT ends the loop, since from then
    // on the bytes are only relayed.
    asio::awaitable<void> http(SteadyClock::time_point deadline) {
        md_.type = InboundType::Http;
        Tunnel::Dialed upstream;
        Destination upstreamDest;
        bool upstreamReusable = false;
        for (bool first = true;; first = false) {
            // Each request gets a fresh reader, so no parse state carries over; only `pending_`
            // does.
            HttpMessageReader reader(HttpMessageReader::Kind::Request, shared_.limits.headerLimit,
                                     shared_.limits.bodyLimit);
            headBytes_.clear();
            if (!first) {
                // A client may send its next request before reading the answer to the last. It is
                // then already in `pending_`, and waiting on the socket could stall it.
                if (pending_.empty()) {
                    // Idle between requests: no buffer held, bounded wait.
                    asio::steady_timer timer(co_await asio::this_coro::executor,
                                             shared_.limits.keepAliveTimeout);
                    // A peek, not a wait: bytes that came just before it are seen too.
                    auto r =
                        co_await (client_.socket().async_receive(
                                      asio::buffer(&peek_, 1), tcp::socket::message_peek, kTuple) ||
                                  timer.async_wait(kTuple));
                    // Closed without a reply, since there is no open request to answer.
                    if (r.index() == 1 || std::get<0>(std::get<0>(r)))
                        co_return;
                }
                // Later requests each get their own head deadline, counted from when their first
                // bytes are there; the first request uses the one set in run().
                deadline = SteadyClock::now() + shared_.limits.handshakeTimeout;
            }
            if (!co_await readHead(reader, deadline)) {
                co_await writeText(
                    client_,
                    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
                co_return;
            }
            const HttpRequestHead& head = reader.head();
            ProxyTarget target;
            if (!parseProxyTarget(head, target)) {
                co_await writeText(
                    client_,
                    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
                co_return;
            }
            error_code ec;
            if (head.isConnect()) {
                // A CONNECT gets a connection of its own, so one kept from earlier requests is let
                // go before the dial.
                upstream = {};
                md_.type = InboundType::Https;
                md_.destination = target.destination;
                auto dialed = co_await shared_.tunnel.dial(md_, ec);
                if (ec) {
                    co_await writeText(client_,
                                       "HTTP/1.1 502 Bad Gateway\r\nConnection: "
                                       "close\r\nContent-Length: 0\r\n\r\n");
                    co_return;
                }
                co_await writeText(client_, "HTTP/1.1 200 Connection established\r\n\r\n");
                // A client may start its TLS handshake without waiting for the 200, and those
                // bytes have to go to the relay.
                std::string early = std::move(pending_);
                pending_ = {};
                co_await shared_.tunnel.relay(client_, dialed, early, Tunnel::PlainTcp::HandOver);
                co_return;
            }

            // Host, IP and port must all match. Two requests to example.com on port 80 can share a
            // connection, while one to port 8080 dials anew.
            const bool sameUpstream = upstream.stream && upstreamReusable &&
                                      upstreamDest.host == target.destination.host &&
                                      upstreamDest.ip == target.destination.ip &&
                                      upstreamDest.port == target.destination.port;
            if (!sameUpstream) {
                upstream = {};
                md_.destination = target.destination;
                upstream = co_await shared_.tunnel.dial(md_, ec);
                if (ec) {
                    co_await writeText(client_,
                                       "HTTP/1.1 502 Bad Gateway\r\nConnection: "
                                       "close\r\nContent-Length: 0\r\n\r\n");
                    co_return;
                }
                upstreamDest = target.destination;
                auto ex = co_await asio::this_coro::executor;
                auto alive = alive_;
                ProxyStream* up = upstream.stream.get();
                // The closer can be called from outside this coroutine, so it only posts the work
                // to the session's strand. By the time that runs the Session may be gone; the
                // shared `alive` flag, cleared by the destructor, is checked before `this` is
                // touched. Closing both ends makes pending reads and writes fail, which ends the
                // session.
                upstream.conn->setCloser([ex, alive, this, up] {
                    asio::post(ex, [alive, this, up] {
                        if (!*alive)
                            return;
                        up->close();
                        client_.close();
                    });
                });
            }
            // Copied now because `head` refers into the reader, which goes on to parse the body.
            const bool keepAlive = head.keepAlive;
            const std::string method = head.method;
            // The head is rebuilt around the origin-form target instead of being passed on byte
            // for byte, so the upload count uses the size of the new text.
            const std::string out = forwardHead(head, target.originForm);
            co_await upstream.stream->writeAll(asio::buffer(out), ec);
            if (ec)
                co_return;
            upstream.conn->addUpload(out.size());
            if (!co_await forwardRequestBody(reader, *upstream.stream, *upstream.conn))
                co_return;
            bool responseKeepAlive = false;
            if (!co_await forwardResponse(*upstream.stream, *upstream.conn, method == "HEAD",
                                          responseKeepAlive))
                co_return;
            upstreamReusable = responseKeepAlive;
            // Another round starts only if both sides keep their connection open. Otherwise
            // returning closes both, which is also how the client learns the end of a response
            // without a length.
            if (!keepAlive || !responseKeepAlive)
                co_return;
        }
    }

    // The reader only finds where the body ends; the bytes themselves are passed on exactly as the
    // client sent them, chunk framing included. Whatever follows the body stays in `pending_` for
    // the next request.
    asio::awaitable<bool> forwardRequestBody(HttpMessageReader& reader, ProxyStream& up,
                                             TrackedConnection& conn) {
        error_code ec;
        while (!reader.done()) {
            if (!pending_.empty()) {
                const std::size_t n = reader.put(pending_, ec);
                if (ec && !isNeedMore(ec))
                    co_return false;
                if (n > 0) {
                    error_code wec;
                    // Written before being erased, and before more is read, so a slow upstream
                    // holds the client back instead of filling memory.
                    co_await up.writeAll(asio::buffer(pending_.data(), n), wec);
                    if (wec)
                        co_return false;
                    conn.addUpload(n);
                    pending_.erase(0, n);
                    ec = {};
                    continue;
                }
                ec = {};
            }
            // The deadline is set anew for each read: it limits silence, not the length of an
            // upload.
            co_await readUntil(client_, pending_, 64 * 1024,
                               SteadyClock::now() + shared_.limits.bodyIdleTimeout, ec);
            if (ec)
                co_return false;
        }
        co_return true;
    }

    // Streams the response to the client while the reader looks for its end. `keepAlive` is set
    // only when the result is true.
    asio::awaitable<bool> forwardResponse(ProxyStream& up, TrackedConnection& conn,
                                          bool headRequest, bool& keepAlive) {
        std::string buf;
        RelayBuffer chunk;
        for (;;) {  // 1xx interim responses come before the final one
            // Each interim response is a message of its own, so the final one needs a new reader.
            // `buf` lives outside the loop because it may already hold the start of that next
            // message.
            HttpMessageReader reader(HttpMessageReader::Kind::Response, 64 * 1024, UINT64_MAX);
            // A response to HEAD may state a length but carries no body; without this the loop
            // would wait for bytes that never come.
            if (headRequest)
                reader.skipBody();
            bool eof = false;
            while (!reader.done()) {
                error_code ec;
                if (!buf.empty()) {
                    const std::size_t n = reader.put(buf, ec);
                    if (ec && !isNeedMore(ec))
                        co_return false;
                    if (n > 0) {
                        co_await client_.writeAll(asio::buffer(buf.data(), n), ec);
                        if (ec)
                            co_return false;
                        conn.addDownload(n);
                        buf.erase(0, n);
                        continue;
                    }
                }
                // A body without a stated length ends when the server closes. The reader decides
                // whether the end is valid at this point; if it still expects data, the response
                // was cut short and the session ends.
                if (eof) {
                    error_code eec;
                    reader.putEof(eec);
                    if (eec || !reader.done())
                        co_return false;
                    break;
                }
                if (buf.size() > 128 * 1024)
                    co_return false;  // a chunk header or head that never ends
                // The buffer is taken just before the read and given back once its bytes are
                // copied, so it is not held while a slow client is being written to.
                chunk.acquire();
                asio::steady_timer timer(co_await asio::this_coro::executor,
                                         shared_.limits.bodyIdleTimeout);
                error_code rec;
                auto r =
                    co_await (up.readSome(asio::buffer(chunk.data(), RelayBuffer::kSize), rec) ||
                              timer.async_wait(kTuple));
                // The timer won: the upstream sent nothing for the whole idle time.
                if (r.index() == 1)
                    co_return false;
                const std::size_t n = std::get<0>(r);
                buf.append(chunk.data(), n);
                chunk.release();
                // Only noted here, since bytes held in `buf` must still be parsed and forwarded
                // before the end is acted on.
                if (rec == asio::error::eof)
                    eof = true;
                else if (rec)
                    co_return false;
            }
            // An interim response has already gone to the client, so the loop reads the next one.
            // 101 is the exception: it is the last HTTP response on the connection, so it counts
            // as final.
            if (reader.status() >= 100 && reader.status() < 200 && reader.status() != 101)
                continue;
            // Leftover bytes belong to no request, and would be taken for the next response if the
            // connection were used again.
            keepAlive = reader.keepAlive() && !eof && buf.empty();
            co_return true;
        }
    }

public:
    ~Session() { *alive_ = false; }

private:
    MixedInbound::Shared& shared_;
    TcpStream client_;
    Metadata md_;
    // Bytes received from the client and not yet consumed; every step takes from the front and
    // leaves the rest to the next.
    std::string pending_;
    std::string headBytes_;
    char peek_ = 0;  // where the keep-alive wait's peek lands
    // Shared with closers that may still be queued when the Session is destroyed.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The parameters are taken by value so that they live in the coroutine frame; the Session's
// reference to Shared depends on that.
asio::awaitable<void> runSession(std::shared_ptr<MixedInbound::Shared> shared, tcp::socket socket,
                                 tcp::endpoint peer) {
    try {
        Session s(*shared, std::move(socket), peer);
        co_await s.run();
    } catch (const std::exception&) {
        // A session never takes the listener down.
    }
}

// One warning a second at most while descriptors are short, with the running count.
void noteRefusal(MixedInbound::Shared& shared) {
    const SteadyClock::rep now = SteadyClock::now().time_since_epoch().count();
    SteadyClock::rep last = shared.lastRefusalLog.load(std::memory_order_relaxed);
    const auto second = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::seconds(1));
    if (now - last < second.count() ||
        !shared.lastRefusalLog.compare_exchange_strong(last, now, std::memory_order_relaxed))
        return;
    if (const auto& log = shared.tunnel.hooks().log)
        log(LogLevel::Warning, "out of file descriptors: new connections refused (" +
                                   std::to_string(os::refusedConnections()) + " so far)");
}

// `handOut`: the one listener of several loops gives each connection to the next loop; without
// it, connections stay on the listener's own loop.
asio::awaitable<void> acceptLoop(std::shared_ptr<MixedInbound::Shared> shared,
                                 std::shared_ptr<tcp::acceptor> listener, EventLoops* handOut) {
    tcp::acceptor& acceptor = *listener;
    tcp::endpoint peer;  // filled by accept itself: no separate look-up per connection
    for (;;) {
        const asio::any_io_executor loop =
            handOut ? asio::any_io_executor(handOut->next().get_executor())
                    : acceptor.get_executor();
        auto [ec, socket] = co_await acceptor.async_accept(loop, peer, kTuple);
        if (ec == asio::error::operation_aborted || !acceptor.is_open() || shared->stopping)
            co_return;
        if (ec) {
            // Out of descriptors: the client waiting in the backlog is refused at once (and
            // counted) rather than left hanging; anything else backs off instead of spinning.
            if (os::isOutOfDescriptors(ec.value()) &&
                os::refuseWaitingConnection(acceptor.native_handle())) {
                noteRefusal(*shared);
                continue;
            }
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
            co_await t.async_wait(kTuple);
            continue;
        }
        if (os::refuseAccepted(socket.native_handle())) {
            error_code ignored;
            socket.close(ignored);
            noteRefusal(*shared);
            continue;
        }
        auto ex = socket.get_executor();
        asio::co_spawn(ex, runSession(shared, std::move(socket), peer), asio::detached);
    }
}

}  // namespace

MixedInbound::MixedInbound(EventLoops& loops, Tunnel& tunnel, InboundLimits limits)
    : loops_(loops), shared_(std::make_shared<Shared>(tunnel, limits)) {}

MixedInbound::~MixedInbound() {
    stop();
}

std::optional<std::string> MixedInbound::start(const asio::ip::address& address,
                                               std::uint16_t port) {
    // Every loop waits on the listening socket where the system allows it, so whichever is free
    // takes the next connection, and the connection stays there; elsewhere the one listener
    // hands connections to the loops in turn.
    std::vector<std::shared_ptr<tcp::acceptor>> made;
    std::vector<tcp::acceptor*> acceptors;
    for (std::size_t i = 0; i < loops_.size(); ++i) {
        made.push_back(std::make_shared<tcp::acceptor>(loops_.at(i).get_executor()));
        acceptors.push_back(made.back().get());
    }
    error_code ec;
    const std::size_t listening = os::listenShared(acceptors, tcp::endpoint(address, port), ec);
    if (ec)
        return "cannot listen on " + Destination{{}, address, port}.toString() + ": " +
               ec.message();
    made.resize(listening);
    port_ = made.front()->local_endpoint(ec).port();
    shared_->listenAddress = address;
    shared_->listenPort = port_;
    EventLoops* handOut = listening < loops_.size() ? &loops_ : nullptr;
    for (const auto& l : made)
        asio::co_spawn(l->get_executor(), acceptLoop(shared_, l, handOut), asio::detached);
    listeners_ = std::move(made);
    return std::nullopt;
}

void MixedInbound::stop() {
    if (shared_->stopping.exchange(true))
        return;
    // Stop listening now, so that the port can be bound again at once (on another address, say);
    // each acceptor itself is closed on its loop, where its accept loop uses it.
    for (const auto& l : listeners_) {
        os::stopListening(*l);
        asio::post(l->get_executor(), [l] {
            error_code ignored;
            l->close(ignored);
        });
    }
}

}  // namespace clash
