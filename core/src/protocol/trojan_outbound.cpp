/*
 * Opens one TLS session for each tunnel and writes the request header into it first; what follows
 * belongs to the tunnel. Both dialTcp() and listenUdp() go through open() with a different
 * command, then wrap the session as a byte stream or as a packet connection that puts each
 * datagram in a frame of its own. Failures travel in ec with a null result, and the outbound's
 * name joins the chain just on success.
 */
#include "protocol/trojan_outbound.h"

#include "codec/trojan.h"
#include "protocol/protocol_error.h"

#include <boost/asio/write.hpp>

#include <cstring>

namespace clash::protocol {

namespace tj = codec::trojan;

namespace {

// Received bytes collect in in_, with pos_ marking the first one not yet handed out, so it does
// not matter how the stream splits or joins frames. out_ is reused from send to send and must stay
// untouched while a write is pending: calls of sendTo() must not overlap.
class TrojanPacketConn final : public PacketConn {
public:
    explicit TrojanPacketConn(std::unique_ptr<TlsStream> stream) : stream_(std::move(stream)) {}

    asio::awaitable<void> sendTo(asio::const_buffer payload, const Destination& to,
                                 error_code& ec) override {
        ec = {};
        out_.clear();
        // Refused before anything is written, so the session stays usable for the next datagram.
        if (payload.size() > tj::kMaxUdpPayload) {
            ec = ProtocolError::PacketTooLarge;
            co_return;
        }
        if (!tj::appendUdpFrame(
                out_, to, {static_cast<const std::uint8_t*>(payload.data()), payload.size()})) {
            ec = ProtocolError::AddressTooLong;
            co_return;
        }
        co_await asio::async_write(*stream_, asio::buffer(out_),
                                   asio::redirect_error(asio::use_awaitable, ec));
    }

    asio::awaitable<std::size_t> receiveFrom(asio::mutable_buffer payload, Destination& from,
                                             error_code& ec) override {
        ec = {};
        for (;;) {
            // Parsing comes before reading: one read can bring several frames, and the later ones
            // are then served without waiting for the socket.
            const auto frame = tj::parseUdpFrame({in_.data() + pos_, in_.size() - pos_});
            if (frame.status == codec::ParseStatus::Invalid) {
                ec = ProtocolError::BadReply;
                co_return 0;
            }
            if (frame.status == codec::ParseStatus::Done) {
                from = frame.from;
                // A payload longer than the caller's buffer is cut: with room for 1500 bytes and a
                // 2000-byte datagram the last 500 are lost, as pos_ moves by frame.consumed and
                // not by len.
                const std::size_t len = std::min(payload.size(), frame.payloadSize);
                std::memcpy(payload.data(), in_.data() + pos_ + frame.payloadOffset, len);
                pos_ += frame.consumed;
                co_return len;
            }
            // Need more: keep the partial frame at the front and read behind it.
            in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(pos_));
            pos_ = 0;
            const std::size_t at = in_.size();
            in_.resize(at + 16 * 1024);
            const std::size_t n =
                co_await stream_->async_read_some(asio::buffer(in_.data() + at, 16 * 1024),
                                                  asio::redirect_error(asio::use_awaitable, ec));
            in_.resize(at + n);
            if (ec) {
                // A server that drops the connection without TLS's closing message ends the
                // session like an orderly close.
                if (ec == asio::ssl::error::stream_truncated)
                    ec = asio::error::eof;
                co_return 0;
            }
        }
    }

    void close() override {
        error_code ignored;
        // Closes the socket below TLS without sending a closing message, so there is nothing to
        // wait for.
        stream_->lowest_layer().close(ignored);
    }

private:
    std::unique_ptr<TlsStream> stream_;
    std::vector<std::uint8_t> in_;  // at most one partial frame (< 64 KiB + header) plus one read
    std::size_t pos_ = 0;
    std::vector<std::uint8_t> out_;
};

}  // namespace

TrojanOutbound::TrojanOutbound(std::string name, Options options)
    : Outbound(std::move(name)),
      options_(std::move(options)),
      hash_(tj::passwordHash(options_.password)),
      tlsContext_(makeTlsContext(options_.tls)) {}

asio::awaitable<std::unique_ptr<TlsStream>> TrojanOutbound::open(std::uint8_t cmd,
                                                                 const Destination& dest,
                                                                 error_code& ec) {
    ec = {};
    std::vector<std::uint8_t> header;
    // Built before connecting, so a destination that cannot be encoded costs no connection.
    if (!tj::appendRequest(header, hash_, cmd, dest)) {
        ec = ProtocolError::AddressTooLong;
        co_return nullptr;
    }
    tcp::socket socket = co_await connectTcp(options_.server, ec);
    if (ec)
        co_return nullptr;
    auto tls = co_await tlsHandshake(std::move(socket), *tlsContext_, options_.tls,
                                     options_.server.host, ec);
    if (ec)
        co_return nullptr;
    // Trojan has no reply: a wrong password shows as the server's fallback answering instead.
    co_await asio::async_write(*tls, asio::buffer(header),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
        co_return nullptr;
    co_return tls;
}

asio::awaitable<std::unique_ptr<ProxyStream>> TrojanOutbound::dialTcp(
    const Metadata& md, std::vector<std::string>& chains, error_code& ec) {
    auto tls = co_await open(tj::kCmdConnect, md.destination, ec);
    if (ec)
        co_return nullptr;
    chains.push_back(name());
    co_return std::make_unique<TlsProxyStream>(std::move(tls));
}

asio::awaitable<std::unique_ptr<PacketConn>> TrojanOutbound::listenUdp(
    const Metadata& md, std::vector<std::string>& chains, error_code& ec) {
    ec = {};
    if (!options_.udp) {
        ec = asio::error::operation_not_supported;
        co_return nullptr;
    }
    auto tls = co_await open(tj::kCmdUdpAssociate, md.destination, ec);
    if (ec)
        co_return nullptr;
    chains.push_back(name());
    co_return std::make_unique<TrojanPacketConn>(std::move(tls));
}

}  // namespace clash::protocol
