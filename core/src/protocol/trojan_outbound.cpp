#include "protocol/trojan_outbound.h"

#include "codec/trojan.h"
#include "protocol/protocol_error.h"

#include <cstring>

namespace clash::protocol {

namespace tj = codec::trojan;

namespace {

class TrojanPacketConn final : public PacketConn {
public:
    explicit TrojanPacketConn(std::unique_ptr<ProxyStream> stream) : stream_(std::move(stream)) {}

    asio::awaitable<void> sendTo(asio::const_buffer payload, const Destination& to,
                                 error_code& ec) override {
        ec = {};
        out_.clear();
        if (payload.size() > tj::kMaxUdpPayload) {
            ec = ProtocolError::PacketTooLarge;
            co_return;
        }
        if (!tj::appendUdpFrame(
                out_, to, {static_cast<const std::uint8_t*>(payload.data()), payload.size()})) {
            ec = ProtocolError::AddressTooLong;
            co_return;
        }
        co_await stream_->writeAll(asio::buffer(out_), ec);
    }

    asio::awaitable<std::size_t> receiveFrom(asio::mutable_buffer payload, Destination& from,
                                             error_code& ec) override {
        ec = {};
        for (;;) {
            const auto frame = tj::parseUdpFrame({in_.data() + pos_, in_.size() - pos_});
            if (frame.status == codec::ParseStatus::Invalid) {
                ec = ProtocolError::BadReply;
                co_return 0;
            }
            if (frame.status == codec::ParseStatus::Done) {
                from = frame.from;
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
                co_await stream_->readSome(asio::buffer(in_.data() + at, 16 * 1024), ec);
            in_.resize(at + n);
            if (ec)
                co_return 0;
        }
    }

    void close() override { stream_->close(); }

private:
    std::unique_ptr<ProxyStream> stream_;
    std::vector<std::uint8_t> in_;  // at most one partial frame (< 64 KiB + header) plus one read
    std::size_t pos_ = 0;
    std::vector<std::uint8_t> out_;
};

}  // namespace

TrojanOutbound::TrojanOutbound(std::string name, Options options)
    : ProxyOutbound(std::move(name), options.server),
      options_(std::move(options)),
      hash_(tj::passwordHash(options_.password)),
      layers_(options_.layers, options_.server) {}

asio::awaitable<std::unique_ptr<ProxyStream>> TrojanOutbound::open(
    std::unique_ptr<ProxyStream> base, std::uint8_t cmd, const Destination& dest, error_code& ec) {
    ec = {};
    std::vector<std::uint8_t> header;
    if (!tj::appendRequest(header, hash_, cmd, dest)) {
        ec = ProtocolError::AddressTooLong;
        co_return nullptr;
    }
    auto stream = co_await layers_.open(std::move(base), ec);
    if (ec)
        co_return nullptr;
    // Trojan has no reply: a wrong password shows as the server's fallback answering instead.
    co_await stream->writeAll(asio::buffer(header), ec);
    if (ec)
        co_return nullptr;
    co_return stream;
}

asio::awaitable<std::unique_ptr<ProxyStream>> TrojanOutbound::openTcp(
    std::unique_ptr<ProxyStream> base, const Metadata& md, error_code& ec) {
    auto stream = co_await open(std::move(base), tj::kCmdConnect, md.destination, ec);
    if (ec)
        co_return nullptr;
    co_return std::make_unique<AnswerWatch>(std::move(stream));
}

asio::awaitable<std::unique_ptr<PacketConn>> TrojanOutbound::openUdp(
    std::unique_ptr<ProxyStream> base, const Metadata& md, error_code& ec) {
    auto stream = co_await open(std::move(base), tj::kCmdUdpAssociate, md.destination, ec);
    if (ec)
        co_return nullptr;
    co_return std::make_unique<TrojanPacketConn>(std::move(stream));
}

}  // namespace clash::protocol
