/*
 * Reaches destinations through a SOCKS5 server. TCP and UDP share one handshake, which optionally
 * adds TLS, negotiates a method, authenticates if the server asks for it and sends a single
 * request. For TCP the negotiated stream itself becomes the tunnel; for UDP it stays open as the
 * control connection while datagrams travel over a separate socket connected to the relay. That
 * pair of sockets is shared between the packet connection and a background watcher, and closing
 * either side's view closes both.
 */
#include "protocol/socks5_outbound.h"

#include "codec/socks5_client.h"
#include "os/file_limit.h"
#include "os/socket_protect.h"
#include "outbound/tcp_stream.h"
#include "protocol/protocol_error.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstring>

namespace clash::protocol {

namespace s5 = codec::socks5;
using codec::ParseStatus;

namespace {

// Bounds the whole datagram, SOCKS5 header included, in both directions; it exceeds what a UDP
// length field can express, so a receive is not cut short.
constexpr std::size_t kMaxDatagram = 64 * 1024;

class Socks5PacketConn final : public PacketConn {
public:
    Socks5PacketConn(const asio::any_io_executor& ex, std::unique_ptr<ProxyStream> control,
                     udp::socket socket)
        : s_(std::make_shared<Sockets>(std::move(control), std::move(socket))), buf_(kMaxDatagram) {
        // The watcher holds its own reference to the sockets, never to this object, so it may
        // outlive the connection. Closing in the destructor is what makes its pending read fail
        // and lets it release them.
        asio::co_spawn(ex, watchControl(s_), asio::detached);
    }
    ~Socks5PacketConn() override { close(); }

    asio::awaitable<void> sendTo(asio::const_buffer payload, const Destination& to,
                                 error_code& ec) override {
        ec = {};
        // Header and payload must leave as one datagram, so they are joined here. The buffer
        // belongs to the connection and is in use until the send completes, so sends must not
        // overlap.
        out_.clear();
        if (!s5::appendUdpHeader(out_, to)) {
            ec = ProtocolError::AddressTooLong;
            co_return;
        }
        const auto* p = static_cast<const std::uint8_t*>(payload.data());
        out_.insert(out_.end(), p, p + payload.size());
        // The header counts towards the limit: with the 10 bytes of an IPv4 header, a payload of
        // 65526 bytes passes this check and 65527 does not.
        if (out_.size() > kMaxDatagram) {
            ec = ProtocolError::PacketTooLarge;
            co_return;
        }
        co_await s_->socket.async_send(asio::buffer(out_),
                                       asio::redirect_error(asio::use_awaitable, ec));
    }

    asio::awaitable<std::size_t> receiveFrom(asio::mutable_buffer payload, Destination& from,
                                             error_code& ec) override {
        for (;;) {
            ec = {};
            const std::size_t n = co_await s_->socket.async_receive(
                asio::buffer(buf_), asio::redirect_error(asio::use_awaitable, ec));
            if (ec)
                co_return 0;
            const auto dg = s5::parseUdpDatagram({buf_.data(), n});
            if (dg.status != ParseStatus::Done)
                continue;  // not for us, or fragmented: dropped
            from = dg.from;
            // Datagram semantics: what does not fit is lost, not kept for the next call. A
            // 1500-byte payload read into 1000 bytes returns 1000.
            const std::size_t len = std::min(payload.size(), n - dg.payloadOffset);
            std::memcpy(payload.data(), buf_.data() + dg.payloadOffset, len);
            co_return len;
        }
    }

    void close() override { s_->closeBoth(); }

private:
    struct Sockets {
        Sockets(std::unique_ptr<ProxyStream> c, udp::socket s)
            : control(std::move(c)), socket(std::move(s)) {}
        // Can run more than once, from close(), the destructor and the watcher, so closing the
        // control stream again has to be harmless.
        void closeBoth() {
            error_code ignored;
            socket.close(ignored);
            control->close();
        }
        std::unique_ptr<ProxyStream> control;  // the association lives as long as this connection
        udp::socket socket;
    };

    // The server ends the association by closing the control connection; then the relay
    // socket is closed too, so a pending receive fails and the session ends instead of
    // sending into the void until it goes idle.
    static asio::awaitable<void> watchControl(std::shared_ptr<Sockets> s) {
        char sink[64];
        for (;;) {
            error_code ec;
            co_await s->control->readSome(asio::buffer(sink), ec);
            if (ec)
                break;  // nothing is expected here; anything else keeps the watch going
        }
        s->closeBoth();
    }

    std::shared_ptr<Sockets> s_;
    std::vector<std::uint8_t> buf_;
    std::vector<std::uint8_t> out_;
};

}  // namespace

// The base class reads options.server before the member initializer moves options away; bases are
// initialized first, whatever order the list is written in.
Socks5Outbound::Socks5Outbound(std::string name, Options options)
    : ProxyOutbound(std::move(name), options.server), options_(std::move(options)) {
    if (options_.tls)
        tlsContext_ = TlsClientContext::shared();
}

// Takes the stream by reference because TLS replaces it with a wrapping one. When TLS fails the
// caller's pointer is left null, so ec must be checked before the stream is used.
asio::awaitable<Destination> Socks5Outbound::handshake(std::unique_ptr<ProxyStream>& stream,
                                                       std::uint8_t cmd, const Destination& dest,
                                                       std::vector<std::uint8_t>& leftover,
                                                       error_code& ec) {
    ec = {};
    // Built before any traffic, so a destination that cannot be encoded fails without touching the
    // server.
    const auto request = s5::request(cmd, dest);
    if (request.empty()) {
        ec = ProtocolError::AddressTooLong;
        co_return Destination{};
    }
    if (options_.tls) {
        stream = co_await tlsConnect(std::move(stream), tlsContext_, options_.tlsOptions,
                                     options_.server.host, ec);
        if (ec)
            co_return Destination{};
    }
    // Bound only now, after TLS may have replaced the stream; an earlier reference would point at
    // the wrong layer.
    ProxyStream& s = *stream;
    HandshakeWatchdog dog(co_await asio::this_coro::executor, s);
    auto fail = [&](error_code e) {
        ec = e;
        dog.finish(ec);
        return Destination{};
    };
    const bool withAuth = !options_.username.empty();
    const auto greeting = s5::greeting(withAuth);
    co_await s.writeAll(asio::buffer(greeting), ec);
    if (ec)
        co_return fail(ec);

    std::vector<std::uint8_t> buf;
    s5::MethodReply method;
    // The predicate stops on an invalid reply as well as a complete one, so the status still has
    // to be checked afterwards. A transport error takes precedence over BadReply.
    co_await readUntil(
        s, buf, 2,
        [&](const std::vector<std::uint8_t>& b) {
            method = s5::parseMethodReply(b);
            return method.status != ParseStatus::NeedMore;
        },
        ec);
    if (ec || method.status != ParseStatus::Done)
        co_return fail(ec ? ec : error_code(ProtocolError::BadReply));
    // The server may pick no authentication even when credentials were offered, and then the
    // request follows directly. Picking username/password when it was not offered falls through to
    // BadReply.
    if (method.method == s5::kMethodUserPass && withAuth) {
        const auto auth = s5::userPassRequest(options_.username, options_.password);
        co_await s.writeAll(asio::buffer(auth), ec);
        buf.clear();
        s5::AuthReply reply;
        if (!ec)
            co_await readUntil(
                s, buf, 2,
                [&](const std::vector<std::uint8_t>& b) {
                    reply = s5::parseAuthReply(b);
                    return reply.status != ParseStatus::NeedMore;
                },
                ec);
        if (ec || reply.status != ParseStatus::Done)
            co_return fail(ec ? ec : error_code(ProtocolError::BadReply));
        if (!reply.success)
            co_return fail(ProtocolError::AuthFailed);
    } else if (method.method == s5::kMethodNoAcceptable) {
        co_return fail(ProtocolError::AuthFailed);
    } else if (method.method != s5::kMethodNone) {
        co_return fail(ProtocolError::BadReply);
    }

    co_await s.writeAll(asio::buffer(request), ec);
    if (ec)
        co_return fail(ec);
    // Emptied so that reply.consumed counts from the first byte of this reply.
    buf.clear();
    s5::Reply reply;
    co_await readUntil(
        s, buf, 512,
        [&](const std::vector<std::uint8_t>& b) {
            reply = s5::parseReply(b);
            return reply.status != ParseStatus::NeedMore;
        },
        ec);
    if (ec || reply.status != ParseStatus::Done)
        co_return fail(ec ? ec : error_code(ProtocolError::BadReply));
    if (reply.code != 0)
        co_return fail(ProtocolError::Refused);
    // The reply's length varies with its address type, so a read may run past it into tunnel data.
    // With 14 bytes buffered and 10 consumed, the last 4 are handed back.
    leftover.assign(buf.begin() + static_cast<std::ptrdiff_t>(reply.consumed), buf.end());
    co_return reply.bound;
}

asio::awaitable<std::unique_ptr<ProxyStream>> Socks5Outbound::openTcp(
    std::unique_ptr<ProxyStream> base, const Metadata& md, error_code& ec) {
    std::vector<std::uint8_t> leftover;
    co_await handshake(base, s5::kCmdConnect, md.destination, leftover, ec);
    if (ec)
        co_return nullptr;
    // The leftover bytes have already been taken off the stream, so they must travel on with it or
    // the start of the server's data would be lost.
    co_return continueAfter(std::move(base), std::move(leftover));
}

asio::awaitable<std::unique_ptr<PacketConn>> Socks5Outbound::listenUdp(
    const Metadata&, std::vector<std::string>& chains, error_code& ec) {
    ec = {};
    if (!options_.udp || dialerProxy()) {
        ec = asio::error::operation_not_supported;
        co_return nullptr;
    }
    auto ex = co_await asio::this_coro::executor;
    tcp::socket socket = co_await connectTcp(options_.server, ec);
    if (ec)
        co_return nullptr;
    // Bind the datagram socket first so that the request can name the address we send from.
    const auto local = socket.local_endpoint(ec);
    if (ec)
        co_return nullptr;
    const auto serverAddress = socket.remote_endpoint(ec).address();
    if (ec)
        co_return nullptr;
    udp::socket datagrams(ex);
    // The family follows the control connection's local address, because the bind below uses that
    // same address. Each later step runs only while ec is clear, so the first failure is the one
    // reported.
    datagrams.open(local.address().is_v6() ? udp::v6() : udp::v4(), ec);
    if (!ec && os::takesListenerSlot(datagrams.native_handle(), ec))
        co_return nullptr;
    if (!ec && !os::protectSocket(datagrams.native_handle(), serverAddress))
        ec = asio::error::access_denied;
    // Port 0 lets the system choose a free port, which is read back below to fill in the request.
    if (!ec)
        datagrams.bind(udp::endpoint(local.address(), 0), ec);
    if (ec)
        co_return nullptr;
    Destination self;
    self.ip = local.address();
    self.port = datagrams.local_endpoint(ec).port();
    std::unique_ptr<ProxyStream> control = std::make_unique<TcpStream>(std::move(socket));
    std::vector<std::uint8_t> leftover;
    Destination relay = co_await handshake(control, s5::kCmdUdpAssociate, self, leftover, ec);
    if (ec)
        co_return nullptr;
    asio::ip::address relayIp = relay.ip;
    if (relay.isDomain() || relayIp.is_unspecified())
        relayIp =
            serverAddress;  // a server that names no usable address relays where we reached it
    // Connecting makes the kernel drop datagrams from other senders and lets sends omit a
    // destination. The port is the reply's even when its address was replaced.
    datagrams.connect(udp::endpoint(relayIp, relay.port), ec);
    if (ec)
        co_return nullptr;
    // Added only once everything has succeeded, so a failed attempt leaves no entry in the chain.
    chains.push_back(name());
    co_return std::make_unique<Socks5PacketConn>(ex, std::move(control), std::move(datagrams));
}

}  // namespace clash::protocol
