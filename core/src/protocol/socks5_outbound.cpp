/*
 * Speaks the client side of SOCKS5 to an upstream server, for TCP tunnels and for relayed
 * datagrams. Both go through handshake(), which negotiates the method, authenticates if asked and
 * sends one request under a single timeout. A TCP dial then turns the same connection into the
 * tunnel, passing on bytes that arrived behind the reply. For UDP that connection becomes the
 * control channel, and datagrams use a second socket connected to the relay address from the
 * reply. The packet connection owns both sockets and closes them together.
 */
#include "protocol/socks5_outbound.h"

#include "codec/socks5_client.h"
#include "os/file_limit.h"
#include "os/socket_protect.h"
#include "protocol/protocol_error.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <cstring>

namespace clash::protocol {

namespace s5 = codec::socks5;
using codec::ParseStatus;

namespace {

constexpr std::size_t kMaxDatagram = 64 * 1024;

// The sockets sit in a shared block because the pending read on the control connection needs them
// until its handler has run, which may be after this object is gone. buf_ serves receives and out_
// serves sends, so only one operation of each kind may be pending.
class Socks5PacketConn final : public PacketConn {
public:
    Socks5PacketConn(tcp::socket control, udp::socket socket)
        : s_(std::make_shared<Sockets>(std::move(control), std::move(socket))), buf_(kMaxDatagram) {
        // Start only after the handshake is over: this read discards what it gets and would
        // swallow reply bytes.
        watchControl(s_);
    }
    // Dropping s_ alone would not close anything, since the handler of the control read holds its
    // own reference. Closing aborts that read, and its handler then releases the block.
    ~Socks5PacketConn() override { close(); }

    asio::awaitable<void> sendTo(asio::const_buffer payload, const Destination& to,
                                 error_code& ec) override {
        ec = {};
        out_.clear();
        if (!s5::appendUdpHeader(out_, to)) {
            ec = ProtocolError::AddressTooLong;
            co_return;
        }
        const auto* p = static_cast<const std::uint8_t*>(payload.data());
        out_.insert(out_.end(), p, p + payload.size());
        // The SOCKS5 header counts towards the limit: with the 10 bytes for an IPv4 target, 65526
        // bytes of payload still fit.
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
            // A datagram of 110 bytes with its payload at offset 10 carries 100 bytes. A smaller
            // caller buffer cuts it, and the rest is lost.
            const std::size_t len = std::min(payload.size(), n - dg.payloadOffset);
            std::memcpy(payload.data(), buf_.data() + dg.payloadOffset, len);
            co_return len;
        }
    }

    void close() override { s_->closeBoth(); }

private:
    struct Sockets {
        Sockets(tcp::socket c, udp::socket s) : control(std::move(c)), socket(std::move(s)) {}
        // Can run twice, from close() and then from the handler of the read it aborted. Closing a
        // closed socket does nothing, so the order does not matter.
        void closeBoth() {
            error_code ignored;
            socket.close(ignored);
            control.close(ignored);
        }
        tcp::socket control;  // the association lives as long as this connection
        udp::socket socket;
        // Target of the control read. It is part of the shared block so that it stays valid as
        // long as the read is pending.
        char sink[64];
    };

    // The server ends the association by closing the control connection; then the relay
    // socket is closed too, so a pending receive fails and the session ends instead of
    // sending into the void until it goes idle.
    static void watchControl(std::shared_ptr<Sockets> s) {
        // The reference stays good after `s` is moved, because the handler keeps the block itself
        // alive.
        auto& control = s->control;
        const auto sink = asio::buffer(s->sink);  // before `s` moves into the handler
        control.async_read_some(sink, [s = std::move(s)](error_code ec, std::size_t) mutable {
            if (!ec) {
                watchControl(std::move(s));  // nothing is expected here; keep listening
                return;
            }
            s->closeBoth();
        });
    }

    std::shared_ptr<Sockets> s_;
    std::vector<std::uint8_t> buf_;
    std::vector<std::uint8_t> out_;
};

}  // namespace

Socks5Outbound::Socks5Outbound(std::string name, Options options)
    : Outbound(std::move(name)), options_(std::move(options)) {}

// Expects a connected socket and leaves it open on success. Callers must check ec before using the
// result, which is an empty Destination on failure; after a timeout the socket is already closed.
asio::awaitable<Destination> Socks5Outbound::handshake(tcp::socket& socket, std::uint8_t cmd,
                                                       const Destination& dest,
                                                       std::vector<std::uint8_t>& leftover,
                                                       error_code& ec) {
    auto ex = co_await asio::this_coro::executor;
    // One timer covers all steps together. Closing the socket is what wakes a pending read or
    // write. The callback refers to the caller's socket, and the watchdog is gone before the
    // caller can move it.
    Watchdog dog(ex, kHandshakeTimeout, [&socket] {
        error_code ignored;
        socket.close(ignored);
    });
    auto fail = [&](error_code e) {
        // When the watchdog closed the socket, the operation fails with some socket error, and
        // Timeout replaces it. A server that hangs up in the middle of the handshake counts as a
        // bad reply.
        ec = dog.expired() ? error_code(ProtocolError::Timeout) : e;
        if (ec == asio::error::eof)
            ec = ProtocolError::BadReply;
    };
    // Built before anything is sent, so a target that cannot be encoded fails without bothering
    // the server. An empty request is the sign for that.
    const auto request = s5::request(cmd, dest);
    if (request.empty()) {
        ec = ProtocolError::AddressTooLong;
        co_return Destination{};
    }
    const bool withAuth = !options_.username.empty();
    auto greeting = s5::greeting(withAuth);
    co_await asio::async_write(socket, asio::buffer(greeting),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        fail(ec);
        co_return Destination{};
    }

    std::vector<std::uint8_t> buf;
    s5::MethodReply method;
    co_await readUntil(
        socket, buf, 2,
        [&](const std::vector<std::uint8_t>& b) {
            method = s5::parseMethodReply(b);
            // Malformed replies end the read as well; the status check after it tells them from
            // complete ones.
            return method.status != ParseStatus::NeedMore;
        },
        ec);
    if (ec || method.status != ParseStatus::Done) {
        fail(ec ? ec : error_code(ProtocolError::BadReply));
        co_return Destination{};
    }
    // Password login is followed only if it was offered. A server that picks it without a
    // configured username ends in the last branch as BadReply.
    if (method.method == s5::kMethodUserPass && withAuth) {
        const auto auth = s5::userPassRequest(options_.username, options_.password);
        co_await asio::async_write(socket, asio::buffer(auth),
                                   asio::redirect_error(asio::use_awaitable, ec));
        // Each reply is parsed from the start of the buffer, so the bytes of the previous one must
        // go.
        buf.clear();
        s5::AuthReply reply;
        // After a failed write there is no reply to wait for; the check below reports the error.
        if (!ec)
            co_await readUntil(
                socket, buf, 2,
                [&](const std::vector<std::uint8_t>& b) {
                    reply = s5::parseAuthReply(b);
                    return reply.status != ParseStatus::NeedMore;
                },
                ec);
        if (ec || reply.status != ParseStatus::Done) {
            fail(ec ? ec : error_code(ProtocolError::BadReply));
            co_return Destination{};
        }
        if (!reply.success) {
            ec = ProtocolError::AuthFailed;
            co_return Destination{};
        }
    } else if (method.method == s5::kMethodNoAcceptable) {
        ec = ProtocolError::AuthFailed;
        co_return Destination{};
    } else if (method.method != s5::kMethodNone) {
        ec = ProtocolError::BadReply;
        co_return Destination{};
    }

    co_await asio::async_write(socket, asio::buffer(request),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        fail(ec);
        co_return Destination{};
    }
    buf.clear();
    s5::Reply reply;
    co_await readUntil(
        socket, buf, 512,
        [&](const std::vector<std::uint8_t>& b) {
            reply = s5::parseReply(b);
            return reply.status != ParseStatus::NeedMore;
        },
        ec);
    if (ec || reply.status != ParseStatus::Done) {
        fail(ec ? ec : error_code(ProtocolError::BadReply));
        co_return Destination{};
    }
    if (reply.code != 0) {
        ec = ProtocolError::Refused;
        co_return Destination{};
    }
    // The read may take in more than the reply. If 25 bytes arrived and the reply used 10, the
    // other 15 already belong to the tunnel.
    leftover.assign(buf.begin() + static_cast<std::ptrdiff_t>(reply.consumed), buf.end());
    co_return reply.bound;
}

asio::awaitable<std::unique_ptr<ProxyStream>> Socks5Outbound::dialTcp(
    const Metadata& md, std::vector<std::string>& chains, error_code& ec) {
    ec = {};
    tcp::socket socket = co_await connectTcp(options_.server, ec);
    if (ec)
        co_return nullptr;
    std::vector<std::uint8_t> leftover;
    co_await handshake(socket, s5::kCmdConnect, md.destination, leftover, ec);
    if (ec)
        co_return nullptr;
    chains.push_back(name());
    co_return plainTunnel(std::move(socket), std::move(leftover));
}

asio::awaitable<std::unique_ptr<PacketConn>> Socks5Outbound::listenUdp(
    const Metadata&, std::vector<std::string>& chains, error_code& ec) {
    ec = {};
    if (!options_.udp) {
        ec = asio::error::operation_not_supported;
        co_return nullptr;
    }
    auto ex = co_await asio::this_coro::executor;
    tcp::socket control = co_await connectTcp(options_.server, ec);
    if (ec)
        co_return nullptr;
    // Bind the datagram socket first so that the request can name the address we send from.
    const auto local = control.local_endpoint(ec);
    if (ec)
        co_return nullptr;
    udp::socket socket(ex);
    socket.open(local.address().is_v6() ? udp::v6() : udp::v4(), ec);
    if (!ec && os::takesListenerSlot(socket.native_handle(), ec))
        co_return nullptr;
    if (!ec && !os::protectSocket(socket.native_handle(), control.remote_endpoint(ec).address()))
        ec = asio::error::access_denied;
    // Port 0 lets the system pick a free port, which is read back below for the request.
    if (!ec)
        socket.bind(udp::endpoint(local.address(), 0), ec);
    if (ec)
        co_return nullptr;
    Destination self;
    self.ip = local.address();
    self.port = socket.local_endpoint(ec).port();
    std::vector<std::uint8_t> leftover;
    // The control connection carries no data after the reply, so leftover is not used here.
    Destination relay = co_await handshake(control, s5::kCmdUdpAssociate, self, leftover, ec);
    if (ec)
        co_return nullptr;
    asio::ip::address relayIp = relay.ip;
    // Only the address is replaced; the port always comes from the reply. An unspecified address
    // with port 5000 becomes the server's own address with port 5000.
    if (relay.isDomain() || relayIp.is_unspecified()) {
        // A server that names no usable address relays on the address we reached it at.
        relayIp = control.remote_endpoint(ec).address();
        if (ec)
            co_return nullptr;
    }
    // From here on the system delivers only datagrams that come from the relay.
    socket.connect(udp::endpoint(relayIp, relay.port), ec);
    if (ec)
        co_return nullptr;
    chains.push_back(name());
    co_return std::make_unique<Socks5PacketConn>(std::move(control), std::move(socket));
}

}  // namespace clash::protocol
