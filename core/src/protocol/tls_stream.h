// TLS as a layer over any ProxyStream: a socket of our own, or a tunnel through another proxy
// (a relay hop, a dialer-proxy, TLS inside a WebSocket). OpenSSL runs on memory: ciphertext goes
// down as one write per batch of records, and comes up by large reads, straight from the socket
// into OpenSSL's record buffer when the lower stream is a plain socket (records are decrypted in
// place there).
#pragma once

#include "protocol/serial_writer.h"
#include "protocol/transport.h"
#include "tunnel/buffer_pool.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;

namespace clash {
class TcpStream;
}

namespace clash::protocol {

struct TlsOptions {
    std::string sni;  // empty: the server's name (no SNI for an address literal)
    bool skipCertVerify = false;
    std::vector<std::string> alpn;
};

// What every TLS client connection of the core shares: the system's trusted roots and the
// protocol versions (TLS 1.2 and later). Read once and shared while any outbound holds it, so a
// profile with thousands of TLS proxies reads the roots once, and a reload reads them afresh.
class TlsClientContext {
public:
    TlsClientContext();
    ~TlsClientContext();
    TlsClientContext(const TlsClientContext&) = delete;
    TlsClientContext& operator=(const TlsClientContext&) = delete;
    SSL_CTX* native() const { return ctx_; }

    static std::shared_ptr<const TlsClientContext> shared();

private:
    SSL_CTX* ctx_ = nullptr;
};

class TlsStream final : public ProxyStream {
public:
    TlsStream(std::unique_ptr<ProxyStream> lower, std::shared_ptr<const TlsClientContext> context);
    ~TlsStream() override;
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    // The client handshake within kHandshakeTimeout, checking the certificate against the system's
    // roots and the SNI name (or `serverHost`) unless skipCertVerify.
    asio::awaitable<void> handshake(const TlsOptions& options, const std::string& serverHost,
                                    error_code& ec);
    // The protocol the server chose by ALPN; empty when none.
    std::string_view alpn() const;

    asio::awaitable<std::size_t> readSome(asio::mutable_buffer buffer, error_code& ec) override;
    asio::awaitable<void> writeAll(asio::const_buffer buffer, error_code& ec) override;
    // A close_notify would end the session for a peer that closes on it, so the session stays
    // open until close(); the protocols above carry their own end of stream.
    asio::awaitable<void> shutdownWrite(error_code& ec) override;
    void close() override;
    asio::awaitable<void> waitReadable(error_code& ec) override;

    // Plaintext taken per SSL_write: a batch of full records that goes down as one write.
    static constexpr std::size_t kWriteBatch = 4 * 16 * 1024;

private:
    friend struct TlsBio;

    // Called by OpenSSL through the BIO.
    int bioRead(char* data, std::size_t size, std::size_t& got);
    void bioWrite(const char* data, std::size_t size);

    // Waits until more ciphertext can be read (or the lower stream ended).
    asio::awaitable<void> fill(error_code& ec);
    // Sends the ciphertext OpenSSL produced; one writer at a time on the lower stream.
    asio::awaitable<void> flush(error_code& ec);
    // The error for SSL_get_error's `err`, taken from OpenSSL's queue (which it clears).
    error_code sslError(int err, bool handshaking);

    std::unique_ptr<ProxyStream> lower_;
    TcpStream* socket_ = nullptr;  // lower_ when it is a plain socket
    std::shared_ptr<const TlsClientContext> context_;
    SSL* ssl_ = nullptr;

    // Ciphertext read from a lower stream that is not a socket, for OpenSSL to take: [inPos_,
    // inEnd_) of a pooled buffer held only while it has bytes.
    RelayBuffer in_;
    std::size_t inPos_ = 0;
    std::size_t inEnd_ = 0;
    bool lowerEof_ = false;
    error_code lowerError_;
    bool drained_ = false;  // the last receive from the socket took less than it could

    std::vector<std::uint8_t> out_;  // ciphertext produced, not yet handed down
    SerialWriter writer_;
};

// Runs TLS over `lower` (connected to the server `serverHost`); nullptr and `ec` on failure.
asio::awaitable<std::unique_ptr<TlsStream>> tlsConnect(
    std::unique_ptr<ProxyStream> lower, std::shared_ptr<const TlsClientContext> context,
    const TlsOptions& options, const std::string& serverHost, error_code& ec);

}  // namespace clash::protocol
