// Datagrams framed inside a stream, as Trojan (each with its address) and VLESS (each behind a
// length, all to the tunnel's one destination) carry them. `Framing` says how:
//   static error_code encode(std::vector<std::uint8_t>& out, const Destination& to,
//                            std::span<const std::uint8_t> payload);
//   static Frame decode(std::span<const std::uint8_t> pending);
// and the received bytes wait in a ChunkedInput until a whole frame is there.
#pragma once

#include "codec/socks5_client.h"
#include "protocol/chunked_input.h"

#include <cstring>
#include <optional>

namespace clash::protocol {

struct Frame {
    codec::ParseStatus status = codec::ParseStatus::NeedMore;
    std::size_t consumed = 0;  // the whole frame, when Done
    std::size_t payloadOffset = 0;
    std::size_t payloadSize = 0;
    std::optional<Destination> from;  // the sender, when the framing names it
};

template <class Framing>
class StreamPacketConn final : public PacketConn {
public:
    // `to`: the tunnel's destination, the sender of replies whose frames name none.
    StreamPacketConn(std::unique_ptr<ProxyStream> stream, Destination to)
        : stream_(std::move(stream)), to_(std::move(to)) {}

    asio::awaitable<void> sendTo(asio::const_buffer payload, const Destination& to,
                                 error_code& ec) override {
        out_.clear();
        ec = Framing::encode(out_, to,
                             {static_cast<const std::uint8_t*>(payload.data()), payload.size()});
        if (!ec)
            co_await stream_->writeAll(asio::buffer(out_), ec);
    }

    asio::awaitable<std::size_t> receiveFrom(asio::mutable_buffer payload, Destination& from,
                                             error_code& ec) override {
        ec = {};
        for (;;) {
            const auto pending = input_.pending();
            const Frame frame = Framing::decode(pending);
            if (frame.status == codec::ParseStatus::Invalid) {
                ec = ProtocolError::BadReply;
                co_return 0;
            }
            if (frame.status == codec::ParseStatus::Done) {
                from = frame.from ? *frame.from : to_;
                const std::size_t n = std::min(payload.size(), frame.payloadSize);
                std::memcpy(payload.data(), pending.data() + frame.payloadOffset, n);
                input_.consume(frame.consumed);
                co_return n;
            }
            co_await input_.fill(*stream_, ChunkedInput::kBufferSize, ec);
            if (ec)
                co_return 0;
        }
    }

    void close() override { stream_->close(); }

private:
    std::unique_ptr<ProxyStream> stream_;
    Destination to_;
    ChunkedInput input_;
    std::vector<std::uint8_t> out_;
};

}  // namespace clash::protocol
