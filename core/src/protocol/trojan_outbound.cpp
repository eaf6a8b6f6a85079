#include "protocol/trojan_outbound.h"

#include "codec/trojan.h"
#include "protocol/protocol_error.h"
#include "protocol/stream_packet_conn.h"

namespace clash::protocol {

namespace tj = codec::trojan;

namespace {

struct TrojanFraming {
    static error_code encode(std::vector<std::uint8_t>& out, const Destination& to,
                             std::span<const std::uint8_t> payload) {
        if (payload.size() > tj::kMaxUdpPayload)
            return ProtocolError::PacketTooLarge;
        if (!tj::appendUdpFrame(out, to, payload))
            return ProtocolError::AddressTooLong;
        return {};
    }
    static Frame decode(std::span<const std::uint8_t> pending) {
        const auto f = tj::parseUdpFrame(pending);
        Frame frame{f.status, f.consumed, f.payloadOffset, f.payloadSize, std::nullopt};
        if (f.status == codec::ParseStatus::Done)
            frame.from = f.from;
        return frame;
    }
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
    // Trojan has no reply: a wrong password shows as the server's fallback answering instead.
    co_return co_await layers_.openWith(std::move(base), header, ec);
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
    co_return std::make_unique<StreamPacketConn<TrojanFraming>>(std::move(stream), md.destination);
}

}  // namespace clash::protocol
