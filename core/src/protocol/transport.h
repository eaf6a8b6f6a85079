// What every upstream adapter needs below its protocol: reaching the server over TCP with time
// limits, short handshake reads over any stream, and the stream a tunnel continues on once a
// handshake has read past its answer.
#pragma once

#include "outbound/outbound.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace clash::protocol {

using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

inline constexpr std::chrono::seconds kConnectTimeout{10};
inline constexpr std::chrono::seconds kHandshakeTimeout{10};

// Runs `onExpire` once when the time is up, unless the watchdog is gone first. Used to close a
// socket or stream under a pending connect or handshake. Lives on the executor of the coroutine
// using it.
class Watchdog {
public:
    Watchdog(const asio::any_io_executor& ex, std::chrono::steady_clock::duration after,
             std::function<void()> onExpire);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    bool expired() const { return state_->fired; }

private:
    struct State {
        std::function<void()> onExpire;
        bool active = true;
        bool fired = false;
    };
    std::shared_ptr<State> state_;
    asio::steady_timer timer_;
};

// A watchdog that closes `stream` (and so every layer below it) when the handshake on it takes
// longer than kHandshakeTimeout; `finish` turns the error of an interrupted step into Timeout.
class HandshakeWatchdog {
public:
    HandshakeWatchdog(const asio::any_io_executor& ex, ProxyStream& stream,
                      std::chrono::steady_clock::duration after = kHandshakeTimeout);
    void finish(error_code& ec) const;

private:
    Watchdog dog_;
};

// The server of an outbound as the profile names it.
struct ServerAddress {
    std::string host;  // name or address literal
    std::uint16_t port = 0;

    // As a destination for the outbound that carries the connection to this server.
    Destination destination() const;
};

// Resolves and connects (TCP_NODELAY set) within kConnectTimeout.
asio::awaitable<tcp::socket> connectTcp(const ServerAddress& server, error_code& ec);
asio::awaitable<udp::endpoint> resolveUdp(const ServerAddress& server, error_code& ec);

// Reads into `buf` (appending) until `done(buf)` says stop or `limit` bytes are held.
// Used for the short replies of handshakes. ec is BadReply when the limit is reached, and when
// the stream ends first.
asio::awaitable<void> readUntil(ProxyStream& stream, std::vector<std::uint8_t>& buf,
                                std::size_t limit,
                                const std::function<bool(const std::vector<std::uint8_t>&)>& done,
                                error_code& ec);

// Copies the front of `held` (from `pos`) into `buffer`; frees `held` once it is all handed out.
// For streams that read a handshake's answer together with the first bytes of the tunnel.
std::size_t takeHeld(std::vector<std::uint8_t>& held, std::size_t& pos,
                     asio::mutable_buffer buffer);

// A stream whose first bytes were already read from `lower` (with a handshake's answer).
class PrefixedStream final : public ProxyStream {
public:
    PrefixedStream(std::unique_ptr<ProxyStream> lower, std::vector<std::uint8_t> prefix);
    asio::awaitable<std::size_t> readSome(asio::mutable_buffer buffer, error_code& ec) override;
    asio::awaitable<void> writeAll(asio::const_buffer buffer, error_code& ec) override;
    asio::awaitable<void> shutdownWrite(error_code& ec) override;
    void close() override;

private:
    std::unique_ptr<ProxyStream> lower_;
    std::vector<std::uint8_t> prefix_;
    std::size_t pos_ = 0;
};

// For protocols without an answer of their own (Shadowsocks, Trojan): a server that closes before
// sending a single byte refused us, almost always for a wrong password, so that end becomes
// NoResponse, which the relay logs. A destination that closes without a word looks the same.
class AnswerWatch final : public ProxyStream {
public:
    explicit AnswerWatch(std::unique_ptr<ProxyStream> lower) : lower_(std::move(lower)) {}
    asio::awaitable<std::size_t> readSome(asio::mutable_buffer buffer, error_code& ec) override;
    asio::awaitable<void> writeAll(asio::const_buffer buffer, error_code& ec) override;
    asio::awaitable<void> shutdownWrite(error_code& ec) override;
    void close() override;
    asio::awaitable<void> waitReadable(error_code& ec) override;
    bool awaitingAnswer() const override { return !answered_; }

private:
    std::unique_ptr<ProxyStream> lower_;
    bool answered_ = false;
};

// The stream a tunnel continues on after a handshake: `lower` itself (a plain TcpStream stays
// one, so the relay splices it) unless bytes of the tunnel were read with the answer.
std::unique_ptr<ProxyStream> continueAfter(std::unique_ptr<ProxyStream> lower,
                                           std::vector<std::uint8_t> leftover);

}  // namespace clash::protocol
