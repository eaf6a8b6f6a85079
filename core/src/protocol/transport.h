// What every upstream adapter needs below its protocol: reaching the server over TCP or TLS
// with time limits, and ProxyStream faces for plain and TLS sockets.
#pragma once

#include "outbound/outbound.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace clash::protocol {

using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using TlsStream = asio::ssl::stream<tcp::socket>;

inline constexpr std::chrono::seconds kConnectTimeout{10};
inline constexpr std::chrono::seconds kHandshakeTimeout{10};

// Runs `onExpire` once when the time is up, unless the watchdog is gone first. Used to close a
// socket under a pending connect or handshake. Lives on the executor of the coroutine using it.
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

// The server of an outbound as the profile names it.
struct ServerAddress {
    std::string host;  // name or address literal
    std::uint16_t port = 0;
};

// Resolves and connects (TCP_NODELAY set) within kConnectTimeout.
asio::awaitable<tcp::socket> connectTcp(const ServerAddress& server, error_code& ec);
asio::awaitable<udp::endpoint> resolveUdp(const ServerAddress& server, error_code& ec);

struct TlsOptions {
    std::string sni;  // empty: the server's name (no SNI for an address literal)
    bool skipCertVerify = false;
    std::vector<std::string> alpn;
};

// A client context: the system's trust store, and no certificate check when asked not to.
std::shared_ptr<asio::ssl::context> makeTlsContext(const TlsOptions& options);
// TLS handshake over a connected socket within kHandshakeTimeout, checking the certificate
// against the SNI name (or the server name) unless skipCertVerify.
asio::awaitable<std::unique_ptr<TlsStream>> tlsHandshake(tcp::socket socket,
                                                         asio::ssl::context& ctx,
                                                         const TlsOptions& options,
                                                         const std::string& serverHost,
                                                         error_code& ec);

// Reads into `buf` (appending) until `done(buf)` says stop or `limit` bytes are held.
// Used for the short replies of handshakes. ec is BadReply when the limit is reached.
template <class Stream, class Done>
asio::awaitable<void> readUntil(Stream& stream, std::vector<std::uint8_t>& buf, std::size_t limit,
                                Done done, error_code& ec);

class TcpProxyStream final : public ProxyStream {
public:
    // `leftover`: bytes already read from the socket that belong to the tunnel.
    explicit TcpProxyStream(tcp::socket socket, std::vector<std::uint8_t> leftover = {});
    asio::awaitable<std::size_t> readSome(asio::mutable_buffer buffer, error_code& ec) override;
    asio::awaitable<void> writeAll(asio::const_buffer buffer, error_code& ec) override;
    asio::awaitable<void> shutdownWrite(error_code& ec) override;
    void close() override;

private:
    tcp::socket socket_;
    std::vector<std::uint8_t> leftover_;
    std::size_t leftoverPos_ = 0;
};

// The stream for a plain TCP tunnel once the upstream's handshake is done: a TcpStream (which
// the relay splices) unless bytes of the tunnel were read with the handshake's answer.
std::unique_ptr<ProxyStream> plainTunnel(tcp::socket socket, std::vector<std::uint8_t> leftover);

class TlsProxyStream final : public ProxyStream {
public:
    explicit TlsProxyStream(std::unique_ptr<TlsStream> stream,
                            std::vector<std::uint8_t> leftover = {});
    asio::awaitable<std::size_t> readSome(asio::mutable_buffer buffer, error_code& ec) override;
    asio::awaitable<void> writeAll(asio::const_buffer buffer, error_code& ec) override;
    // TLS cannot half-close without ending the session for both directions in OpenSSL's
    // engine as Asio drives it, so this keeps the session open; the relay ends it on close().
    asio::awaitable<void> shutdownWrite(error_code& ec) override;
    void close() override;

private:
    // Decrypts what has arrived, record after record, until the buffer is full or the socket
    // is empty (ec would_block, nothing read).
    std::size_t readNow(asio::mutable_buffer buffer, error_code& ec);

    std::unique_ptr<TlsStream> stream_;
    std::vector<std::uint8_t> leftover_;
    std::size_t leftoverPos_ = 0;
};

}  // namespace clash::protocol

#include "protocol/transport_impl.h"
