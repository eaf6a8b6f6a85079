#include "protocol/vmess_outbound.h"

#include "protocol/protocol_error.h"
#include "protocol/vmess_stream.h"

#include "codec/random.h"

#include <chrono>
#include <random>

namespace clash::protocol {

namespace vm = codec::vmess;

namespace {

class VmessPacketConn final : public PacketConn {
public:
    VmessPacketConn(std::unique_ptr<VmessStream> stream, Destination to)
        : stream_(std::move(stream)), to_(std::move(to)) {}

    asio::awaitable<void> sendTo(asio::const_buffer payload, const Destination&,
                                 error_code& ec) override {
        co_await stream_->writeDatagram(payload, ec);
    }
    asio::awaitable<std::size_t> receiveFrom(asio::mutable_buffer payload, Destination& from,
                                             error_code& ec) override {
        const std::size_t n = co_await stream_->readDatagram(payload, ec);
        from = to_;
        co_return n;
    }
    void close() override { stream_->close(); }

private:
    std::unique_ptr<VmessStream> stream_;
    Destination to_;  // a tunnel carries datagrams of one destination
};

std::int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

VmessOutbound::VmessOutbound(std::string name, Options options)
    : ProxyOutbound(std::move(name), options.server),
      options_(std::move(options)),
      user_(vm::makeUserId(options_.uuid)),
      alterIds_(vm::alterIds(options_.uuid, options_.alterId)),
      layers_(options_.layers, options_.server) {}

asio::awaitable<std::unique_ptr<VmessStream>> VmessOutbound::open(std::unique_ptr<ProxyStream> base,
                                                                  vm::Command command,
                                                                  const Destination& dest,
                                                                  error_code& ec) {
    ec = {};
    vm::Request request;
    request.command = command;
    request.destination = dest;
    request.security = options_.security;
    request.options = vm::kOptionChunkStream | vm::kOptionChunkMasking;
    if (options_.padding)
        request.options |= vm::kOptionGlobalPadding;
    vm::randomize(request);

    const bool aead = alterIds_.empty();
    std::vector<std::uint8_t> header;
    bool written = false;
    if (aead) {
        std::uint8_t random[12];
        codec::randomBytes(random);
        written = vm::sealAeadRequest(user_, request, unixNow(),
                                      std::span<const std::uint8_t, 4>(random, 4),
                                      std::span<const std::uint8_t, 8>(random + 4, 8), header);
    } else {
        // A random alter id, and a time up to 30 s off either way, as the legacy form expects.
        const auto& alter = alterIds_[codec::randomIndex(alterIds_.size())];
        const std::int64_t skew = static_cast<std::int64_t>(codec::randomIndex(61)) - 30;
        written = vm::sealLegacyRequest(user_, alter, request, unixNow() + skew, header);
    }
    if (!written) {
        ec = ProtocolError::AddressTooLong;
        co_return nullptr;
    }
    auto lower = co_await layers_.openWith(std::move(base), header, ec);
    if (ec)
        co_return nullptr;
    co_return std::make_unique<VmessStream>(std::move(lower), request, aead);
}

asio::awaitable<std::unique_ptr<ProxyStream>> VmessOutbound::openTcp(
    std::unique_ptr<ProxyStream> base, const Metadata& md, error_code& ec) {
    co_return co_await open(std::move(base), vm::Command::Tcp, md.destination, ec);
}

asio::awaitable<std::unique_ptr<PacketConn>> VmessOutbound::openUdp(
    std::unique_ptr<ProxyStream> base, const Metadata& md, error_code& ec) {
    auto stream = co_await open(std::move(base), vm::Command::Udp, md.destination, ec);
    if (ec)
        co_return nullptr;
    co_return std::make_unique<VmessPacketConn>(std::move(stream), md.destination);
}

}  // namespace clash::protocol
