#include "protocol/shadowsocks_outbound.h"

#include "codec/base64.h"
#include "codec/obfs.h"
#include "codec/socks5_client.h"
#include "os/file_limit.h"
#include "os/socket_protect.h"
#include "protocol/plugin_streams.h"
#include "protocol/protocol_error.h"
#include "protocol/shadowsocks_stream.h"
#include "protocol/ws_stream.h"

#include "codec/random.h"

#include <boost/asio/this_coro.hpp>

#include <cstring>

namespace clash::protocol {

namespace {

constexpr std::size_t kMaxDatagram = 64 * 1024;

// A send uses plain_ and out_, a receive uses in_, so one of each may be pending together. A
// second sendTo must wait for the first, or it would overwrite the bytes being sent.
class ShadowsocksPacketConn final : public PacketConn {
public:
    ShadowsocksPacketConn(udp::socket socket, codec::SsCipher cipher, std::vector<std::uint8_t> key)
        : socket_(std::move(socket)),
          cipher_(cipher),
          key_(std::move(key)),
          in_(kMaxDatagram),
          out_(kMaxDatagram + codec::ssPacketOverhead(cipher)) {}

    asio::awaitable<void> sendTo(asio::const_buffer payload, const Destination& to,
                                 error_code& ec) override {
        ec = {};
        plain_.clear();
        if (!codec::appendSocksAddress(plain_, to)) {
            ec = ProtocolError::AddressTooLong;
            co_return;
        }
        const auto* p = static_cast<const std::uint8_t*>(payload.data());
        plain_.insert(plain_.end(), p, p + payload.size());
        // The limit counts the address as well as the payload. It also keeps the sealed packet
        // within out_, which is larger than this limit by the cipher's overhead.
        if (plain_.size() > kMaxDatagram) {
            ec = ProtocolError::PacketTooLarge;
            co_return;
        }
        const std::size_t n = codec::ssSealPacket(cipher_, key_, plain_, out_.data());
        co_await socket_.async_send(asio::buffer(out_.data(), n),
                                    asio::redirect_error(asio::use_awaitable, ec));
    }

    asio::awaitable<std::size_t> receiveFrom(asio::mutable_buffer payload, Destination& from,
                                             error_code& ec) override {
        for (;;) {
            ec = {};
            const std::size_t n = co_await socket_.async_receive(
                asio::buffer(in_), asio::redirect_error(asio::use_awaitable, ec));
            if (ec)
                co_return 0;
            // Packets that do not open or do not parse are dropped, as UDP loses packets anyway.
            const auto plain = codec::ssOpenPacket(cipher_, key_, {in_.data(), n});
            if (!plain)
                continue;
            const auto addr = codec::parseSocksAddress(*plain);
            if (addr.status != codec::ParseStatus::Done)
                continue;
            from = addr.destination;
            // A payload longer than the caller's buffer is cut: 1500 bytes into a buffer of 1000
            // give 1000, and the rest is lost with the datagram.
            const std::size_t len = std::min(payload.size(), plain->size() - addr.consumed);
            std::memcpy(payload.data(), plain->data() + addr.consumed, len);
            co_return len;
        }
    }

    void close() override {
        error_code ignored;
        socket_.close(ignored);
    }

private:
    udp::socket socket_;
    codec::SsCipher cipher_;
    std::vector<std::uint8_t> key_;
    std::vector<std::uint8_t> in_;
    std::vector<std::uint8_t> out_;
    std::vector<std::uint8_t> plain_;
};

}  // namespace

ShadowsocksOutbound::ShadowsocksOutbound(std::string name, Options options)
    : ProxyOutbound(std::move(name), options.server),
      options_(std::move(options)),
      masterKey_(codec::ssDeriveKey(options_.password, codec::ssKeySize(options_.cipher))) {
    if (options_.plugin.kind == Plugin::Kind::V2ray)
        pluginLayers_.emplace(options_.plugin.layers, options_.server);
}

asio::awaitable<std::unique_ptr<ProxyStream>> ShadowsocksOutbound::openPlugin(
    std::unique_ptr<ProxyStream> base, error_code& ec) {
    ec = {};
    const Plugin& p = options_.plugin;
    switch (p.kind) {
        case Plugin::Kind::None:
            break;
        case Plugin::Kind::ObfsHttp:
            co_return std::make_unique<HttpHeaderStream>(
                std::move(base),
                [host = p.host, port = options_.server.port](std::size_t size) {
                    std::uint8_t key[16];
                    codec::randomBytes(key);
                    return codec::obfs::httpRequest(
                        host, port, codec::base64(std::span<const std::uint8_t>(key, 16)), size);
                },
                true);
        case Plugin::Kind::ObfsTls:
            co_return std::make_unique<ObfsTlsStream>(std::move(base), p.host);
        case Plugin::Kind::V2ray: {
            auto ws = co_await pluginLayers_->open(std::move(base), ec);
            if (ec)
                co_return nullptr;
            if (p.mux)
                co_return std::make_unique<MuxStream>(std::move(ws));
            co_return ws;
        }
    }
    co_return base;
}

asio::awaitable<std::unique_ptr<ProxyStream>> ShadowsocksOutbound::openTcp(
    std::unique_ptr<ProxyStream> base, const Metadata& md, error_code& ec) {
    ec = {};
    std::vector<std::uint8_t> header;
    if (!codec::appendSocksAddress(header, md.destination)) {
        ec = ProtocolError::AddressTooLong;
        co_return nullptr;
    }
    base = co_await openPlugin(std::move(base), ec);
    if (ec)
        co_return nullptr;
    auto stream = std::make_unique<ShadowsocksStream>(std::move(base), options_.cipher, masterKey_);
    // The target goes out at once (salt + first chunk) rather than waiting for client data,
    // so that protocols where the server speaks first work too.
    co_await stream->writeAll(asio::buffer(header), ec);
    if (ec)
        co_return nullptr;
    co_return std::make_unique<AnswerWatch>(std::move(stream));
}

asio::awaitable<std::unique_ptr<PacketConn>> ShadowsocksOutbound::listenUdp(
    const Metadata&, std::vector<std::string>& chains, error_code& ec) {
    ec = {};
    if (!options_.udp || dialerProxy()) {
        ec = asio::error::operation_not_supported;
        co_return nullptr;
    }
    auto ex = co_await asio::this_coro::executor;
    const udp::endpoint server = co_await resolveUdp(options_.server, ec);
    if (ec)
        co_return nullptr;
    udp::socket socket(ex);
    socket.open(server.protocol(), ec);
    if (!ec && os::takesListenerSlot(socket.native_handle(), ec))
        co_return nullptr;
    if (!ec && !os::protectSocket(socket.native_handle(), server.address()))
        ec = asio::error::access_denied;
    if (!ec)
        socket.connect(server, ec);
    if (ec)
        co_return nullptr;
    chains.push_back(name());
    co_return std::make_unique<ShadowsocksPacketConn>(std::move(socket), options_.cipher,
                                                      masterKey_);
}

}  // namespace clash::protocol
