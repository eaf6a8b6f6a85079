#include "tunnel/plain_relay.h"

#include "os/socket_now.h"
#include "tunnel/buffer_pool.h"
#include "tunnel/relay_pipe.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <optional>

namespace clash {

namespace {

using asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

constexpr int kBurst = 16;  // full reads in a row before other connections get a turn

class PlainRelay : public std::enable_shared_from_this<PlainRelay> {
public:
    PlainRelay(tcp::socket& client, tcp::socket& upstream, bool owned, TrackedHandle conn,
               std::shared_ptr<const RunningConfig> config, PlainRelayOptions options)
        : conn_(std::move(conn)),
          config_(std::move(config)),
          options_(std::move(options)),
          idle_(options_.idle),
          timer_(client.get_executor()) {
        tcp::socket* c = &client;
        tcp::socket* u = &upstream;
        if (owned) {
            c = &ownedClient_.emplace(std::move(client));
            u = &ownedUpstream_.emplace(std::move(upstream));
        }
        sides_[0].from = c;
        sides_[0].to = u;
        sides_[0].upload = true;
        sides_[1].from = u;
        sides_[1].to = c;
    }

    void start() {
        // Every splice comes after a peek on its socket, and Asio makes a socket non-blocking
        // for its first asynchronous operation, as splice needs: no mode change here.
        conn_->setCloser([weak = weak_from_this(), ex = timer_.get_executor()] {
            asio::post(ex, [weak] {
                if (auto self = weak.lock())
                    self->finish();
            });
        });
        if (!alive_)
            return;
        lastActivity_ = SteadyClock::now();
        armWatchdog();
        waitReadable(0);
        waitReadable(1);
    }

private:
    // One direction: bytes read from `from` are held here until `to` has taken them.
    struct Side {
        tcp::socket* from = nullptr;
        tcp::socket* to = nullptr;
        bool upload = false;
        bool ended = false;
        char peek = 0;  // where the readiness peek lands
        RelayPipe pipe;
        RelayBuffer buffer;  // until the direction carries bulk, or when no pipe can be had
        std::size_t sent = 0, filled = 0;
        // Small pieces (requests, answers, keystrokes) are cheaper copied than moved through a
        // pipe; a read that fills the whole buffer shows bulk, which splice moves from then on.
        bool bulk = false;
        bool holds() const { return pipe.held > 0 || sent < filled; }
        void drop() {
            pipe.release();
            buffer.release();
            sent = filled = 0;
        }
    };

    // Moves what the source holds until it is drained, the destination is full or the burst is
    // used up; then waits in the matching way.
    void pump(int i) {
        Side& s = sides_[i];
        for (int round = 0; round < kBurst; ++round) {
            if (!alive_ || (s.holds() && !flush(i)))
                return;
            error_code ec;
            std::size_t n = 0;
            std::size_t capacity = 0;
            if (s.bulk && (s.pipe || s.pipe.acquire())) {
                s.buffer.release();  // sent in full by now
                n = s.pipe.fillFrom(s.from->native_handle(), ec);
                capacity = RelayPipe::kCapacity;
            } else {
                s.buffer.acquire();
                n = os::receiveNow(*s.from, s.buffer.data(), RelayBuffer::kSize, ec);
                s.sent = 0;
                s.filled = n;
                capacity = RelayBuffer::kSize;
                s.bulk = n == capacity;
            }
            if (ec == asio::error::would_block) {
                s.drop();  // drained: an idle direction holds no pipe and no buffer
                waitReadable(i);
                return;
            }
            if (ec == asio::error::eof) {
                sourceEnded(i);
                return;
            }
            if (ec) {
                abort(*s.to);
                return;
            }
            lastActivity_ = SteadyClock::now();
            if (s.upload)
                conn_->addUpload(n);
            else
                conn_->addDownload(n);
            if (!flush(i))
                return;
            if (n < capacity) {
                s.drop();
                waitReadable(i);
                return;
            }
        }
        // A stream that never drains still lets the others run.
        asio::post(timer_.get_executor(), [self = shared_from_this(), i] { self->pump(i); });
    }

    // Sends what side `i` holds. False when it has to wait for room (the wait is queued) or the
    // relay failed.
    bool flush(int i) {
        Side& s = sides_[i];
        error_code ec;
        if (s.pipe.held > 0) {
            s.pipe.drainTo(s.to->native_handle(), ec);
        } else if (s.sent < s.filled) {
            s.sent += os::sendNow(*s.to, s.buffer.data() + s.sent, s.filled - s.sent, ec);
            if (!ec && s.sent < s.filled)
                ec = asio::error::would_block;
        }
        if (ec == asio::error::would_block) {
            s.to->async_wait(tcp::socket::wait_write,
                             [self = shared_from_this(), i](const error_code& e) {
                                 if (!self->alive_)
                                     return;
                                 if (e)
                                     self->abort(*self->sides_[i].from);
                                 else
                                     self->pump(i);
                             });
            return false;
        }
        if (ec) {
            abort(*s.from);
            return false;
        }
        return true;
    }

    // A peek rather than a wait: a read operation checks the socket as it starts, so bytes that
    // came just now are not missed (a wait only sees later edges). The side holds nothing then,
    // so an end seen by the peek is the end of the direction.
    void waitReadable(int i) {
        Side& s = sides_[i];
        s.from->async_receive(asio::buffer(&s.peek, 1), tcp::socket::message_peek,
                              [self = shared_from_this(), i](const error_code& ec, std::size_t) {
                                  if (!self->alive_)
                                      return;
                                  if (ec == asio::error::eof)
                                      self->sourceEnded(i);
                                  else if (ec)
                                      self->abort(*self->sides_[i].to);
                                  else
                                      self->pump(i);
                              });
    }

    // The source of side `i` has finished sending: the other direction may still carry an
    // answer, but a peer that never closes must not hold both descriptors and the listing for
    // the full idle time, so from now on the shorter bound applies.
    void sourceEnded(int i) {
        Side& s = sides_[i];
        s.ended = true;
        s.drop();
        error_code ignored;
        s.to->shutdown(tcp::socket::shutdown_send, ignored);
        if (sides_[0].ended && sides_[1].ended) {
            finish();
            return;
        }
        if (options_.halfClosed < idle_) {
            idle_ = options_.halfClosed;
            lastActivity_ = SteadyClock::now();
            armWatchdog();  // replaces the pending wait
        }
    }

    // Closes both ends once nothing has moved for the idle time.
    void armWatchdog() {
        timer_.expires_at(lastActivity_ + idle_);
        timer_.async_wait([self = shared_from_this()](const error_code& ec) {
            if (ec || !self->alive_)
                return;  // replaced, or the relay ended
            if (SteadyClock::now() - self->lastActivity_ >= self->idle_)
                self->finish();
            else
                self->armWatchdog();
        });
    }

    // One side failed (reset, say): the other is reset too rather than shown a clean end, as
    // if it were connected to the failed peer itself (and its peer is spared the closing
    // handshake).
    void abort(tcp::socket& survivor) {
        error_code ignored;
        if (alive_)
            survivor.set_option(asio::socket_base::linger(true, 0), ignored);
        finish();
    }

    void finish() {
        if (!alive_)
            return;
        alive_ = false;
        error_code ignored;
        for (auto& s : sides_) {
            s.from->close(ignored);
            s.drop();
        }
        timer_.cancel();
        conn_.reset();
        config_.reset();
        if (auto onEnd = std::move(options_.onEnd))
            onEnd();
    }

    TrackedHandle conn_;
    std::shared_ptr<const RunningConfig> config_;  // keeps the outbound alive
    PlainRelayOptions options_;
    std::chrono::milliseconds idle_;
    SteadyClock::time_point lastActivity_{};
    asio::steady_timer timer_;  // the idle deadline; its executor is the sockets' strand
    std::optional<tcp::socket> ownedClient_;
    std::optional<tcp::socket> ownedUpstream_;
    Side sides_[2];  // [0] client to upstream, [1] upstream to client
    bool alive_ = true;
};

}  // namespace

void startPlainRelay(tcp::socket& client, tcp::socket& upstream, bool owned, TrackedHandle conn,
                     std::shared_ptr<const RunningConfig> config, PlainRelayOptions options) {
    std::make_shared<PlainRelay>(client, upstream, owned, std::move(conn), std::move(config),
                                 std::move(options))
        ->start();
}

}  // namespace clash
