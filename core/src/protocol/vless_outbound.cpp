#include "protocol/vless_outbound.h"

#include "codec/vless.h"
#include "protocol/protocol_error.h"
#include "protocol/stream_packet_conn.h"

#include <cstring>

namespace clash::protocol {

namespace vl = codec::vless;

namespace {

// The tunnel once the request is sent: the response header is taken off the front of the
// server's bytes, everything else passes straight through.
class VlessStream final : public ProxyStream {
public:
    explicit VlessStream(std::unique_ptr<ProxyStream> lower) : lower_(std::move(lower)) {}

    asio::awaitable<std::size_t> readSome(asio::mutable_buffer buffer, error_code& ec) override {
        ec = {};
        if (!answered_) {
            co_await readResponse(ec);
            if (ec)
                co_return 0;
        }
        if (pos_ < head_.size() && buffer.size() > 0)
            co_return takeHeld(head_, pos_, buffer);
        co_return co_await lower_->readSome(buffer, ec);
    }
    asio::awaitable<void> writeAll(asio::const_buffer buffer, error_code& ec) override {
        co_await lower_->writeAll(buffer, ec);
    }
    asio::awaitable<void> shutdownWrite(error_code& ec) override {
        co_await lower_->shutdownWrite(ec);
    }
    void close() override { lower_->close(); }
    asio::awaitable<void> waitReadable(error_code& ec) override {
        ec = {};
        if (pos_ < head_.size())
            co_return;
        co_await lower_->waitReadable(ec);
    }
    bool awaitingAnswer() const override { return !answered_; }

private:
    asio::awaitable<void> readResponse(error_code& ec) {
        vl::Response response;
        co_await readUntil(
            *lower_, head_, 2 + 255 + 4096,
            [&](const std::vector<std::uint8_t>& b) {
                response = vl::parseResponse(b);
                return response.status != codec::ParseStatus::NeedMore;
            },
            ec);
        if (ec == ProtocolError::BadReply && head_.empty())
            ec = ProtocolError::NoResponse;  // closed before a single byte
        if (!ec && response.status == codec::ParseStatus::Invalid)
            ec = ProtocolError::BadReply;
        if (ec)
            co_return;
        answered_ = true;
        pos_ = response.consumed;  // the rest of head_ is the tunnel's first bytes
    }

    std::unique_ptr<ProxyStream> lower_;
    bool answered_ = false;
    std::vector<std::uint8_t> head_;
    std::size_t pos_ = 0;
};

// A VLESS UDP tunnel carries datagrams of its one destination, each behind its length.
struct VlessFraming {
    static error_code encode(std::vector<std::uint8_t>& out, const Destination&,
                             std::span<const std::uint8_t> payload) {
        return vl::appendDatagram(out, payload) ? error_code() : ProtocolError::PacketTooLarge;
    }
    static Frame decode(std::span<const std::uint8_t> pending) {
        Frame frame;
        if (pending.size() < 2)
            return frame;
        const std::size_t len = (std::size_t{pending[0]} << 8) | pending[1];
        if (pending.size() < 2 + len)
            return frame;
        frame.status = codec::ParseStatus::Done;
        frame.consumed = 2 + len;
        frame.payloadOffset = 2;
        frame.payloadSize = len;
        return frame;
    }
};

}  // namespace

VlessOutbound::VlessOutbound(std::string name, Options options)
    : ProxyOutbound(std::move(name), options.server),
      options_(std::move(options)),
      layers_(options_.layers, options_.server) {}

asio::awaitable<std::unique_ptr<ProxyStream>> VlessOutbound::open(std::unique_ptr<ProxyStream> base,
                                                                  std::uint8_t command,
                                                                  const Destination& dest,
                                                                  error_code& ec) {
    ec = {};
    std::vector<std::uint8_t> header;
    if (!vl::appendRequest(header, options_.uuid, command, dest)) {
        ec = ProtocolError::AddressTooLong;
        co_return nullptr;
    }
    auto lower = co_await layers_.openWith(std::move(base), header, ec);
    if (ec)
        co_return nullptr;
    co_return std::make_unique<VlessStream>(std::move(lower));
}

asio::awaitable<std::unique_ptr<ProxyStream>> VlessOutbound::openTcp(
    std::unique_ptr<ProxyStream> base, const Metadata& md, error_code& ec) {
    co_return co_await open(std::move(base), vl::kCommandTcp, md.destination, ec);
}

asio::awaitable<std::unique_ptr<PacketConn>> VlessOutbound::openUdp(
    std::unique_ptr<ProxyStream> base, const Metadata& md, error_code& ec) {
    auto stream = co_await open(std::move(base), vl::kCommandUdp, md.destination, ec);
    if (ec)
        co_return nullptr;
    co_return std::make_unique<StreamPacketConn<VlessFraming>>(std::move(stream), md.destination);
}

}  // namespace clash::protocol
