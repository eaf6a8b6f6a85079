#include "protocol/vless_outbound.h"

#include "codec/vless.h"
#include "protocol/protocol_error.h"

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

class VlessPacketConn final : public PacketConn {
public:
    VlessPacketConn(std::unique_ptr<ProxyStream> stream, Destination to)
        : stream_(std::move(stream)), to_(std::move(to)) {}

    asio::awaitable<void> sendTo(asio::const_buffer payload, const Destination&,
                                 error_code& ec) override {
        ec = {};
        out_.clear();
        if (!vl::appendDatagram(
                out_, {static_cast<const std::uint8_t*>(payload.data()), payload.size()})) {
            ec = ProtocolError::PacketTooLarge;
            co_return;
        }
        co_await stream_->writeAll(asio::buffer(out_), ec);
    }

    asio::awaitable<std::size_t> receiveFrom(asio::mutable_buffer payload, Destination& from,
                                             error_code& ec) override {
        ec = {};
        for (;;) {
            if (in_.size() - pos_ >= 2) {
                const std::size_t len = (std::size_t{in_[pos_]} << 8) | in_[pos_ + 1];
                if (in_.size() - pos_ >= 2 + len) {
                    const std::size_t n = std::min(payload.size(), len);
                    std::memcpy(payload.data(), in_.data() + pos_ + 2, n);
                    pos_ += 2 + len;
                    from = to_;
                    co_return n;
                }
            }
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
    Destination to_;
    std::vector<std::uint8_t> in_;  // at most one partial datagram plus one read
    std::size_t pos_ = 0;
    std::vector<std::uint8_t> out_;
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
    auto lower = co_await layers_.open(std::move(base), ec);
    if (ec)
        co_return nullptr;
    co_await lower->writeAll(asio::buffer(header), ec);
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
    co_return std::make_unique<VlessPacketConn>(std::move(stream), md.destination);
}

}  // namespace clash::protocol
