#include "inbound/socks5_udp.h"

#include "codec/socks5_server.h"
#include "os/file_limit.h"
#include "os/socket_protect.h"
#include "tunnel/buffer_pool.h"
#include "tunnel/udp_relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

namespace clash {

using asio::ip::tcp;
using asio::ip::udp;

namespace {

// Awaits return the error code as a value instead of throwing, so a closed socket ends a loop with
// a plain co_return.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Datagrams taken from the socket in one turn before other sessions on the thread get theirs.
constexpr int kBurst = 64;

asio::ip::address plain(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}

// Held by shared_ptr because both the receive loop and the relay's reply callback use it.
struct RelaySocket {
    explicit RelaySocket(const asio::any_io_executor& ex) : socket(ex) {}
    udp::socket socket;
    std::optional<udp::endpoint> client;  // fixed by the first good datagram
    // Scratch space for one reply, header and payload together, reused from one reply to the next.
    std::vector<std::uint8_t> out;
};

// Who may send through the association.
struct Admission {
    asio::ip::address clientIp;               // the control connection's peer
    std::optional<asio::ip::address> onlyIp;  // DST.ADDR of the request, when given
    std::uint16_t onlyPort = 0;               // DST.PORT of the request, when given
};

// The control connection carries nothing after the request; whatever arrives is discarded.
// Ends when the client closes it (or it fails).
asio::awaitable<void> watchControl(TcpStream& control) {
    char sink[512];
    for (;;) {
        auto [ec, n] = co_await control.socket().async_read_some(asio::buffer(sink), kTuple);
        (void)n;
        if (ec)
            co_return;
    }
}

// `inbound`: where the client sends its datagrams, as the association's reply told it.
asio::awaitable<void> receiveLoop(std::shared_ptr<RelaySocket> relaySocket,
                                  std::shared_ptr<UdpRelay> relay, Admission admission,
                                  udp::endpoint inbound, const TunnelHooks& hooks) {
    udp::socket& socket = relaySocket->socket;
    RelayBuffer buffer;
    bool reportedStranger = false;
    for (;;) {
        // Idle: wait without a buffer.
        auto [we] = co_await socket.async_wait(udp::socket::wait_read, kTuple);
        if (we)
            co_return;
        buffer.acquire();
        for (int i = 0; i < kBurst; ++i) {
            udp::endpoint sender;
            error_code ec;
            const std::size_t n =
                socket.receive_from(asio::buffer(buffer.data(), RelayBuffer::kSize), sender, 0, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again)
                break;
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
                co_return;
            if (ec)
                continue;
            const auto ip = plain(sender.address());
            const bool fromClient =
                ip == admission.clientIp && (!admission.onlyIp || ip == *admission.onlyIp) &&
                (relaySocket->client
                     ? sender.port() == relaySocket->client->port()
                     : admission.onlyPort == 0 || sender.port() == admission.onlyPort);
            if (!fromClient) {
                if (!reportedStranger && hooks.log) {
                    reportedStranger = true;
                    hooks.log(LogLevel::Debug, "[UDP] ignored datagrams from " +
                                                   Destination{{}, ip, sender.port()}.toString() +
                                                   ": not the client of this association");
                }
                continue;
            }
            socks5::UdpRequest request;
            const std::span<const std::uint8_t> bytes(
                reinterpret_cast<const std::uint8_t*>(buffer.data()), n);
            if (socks5::parseUdpRequest(bytes, request) != socks5::Parse::Ok)
                continue;
            if (!relaySocket->client)
                relaySocket->client = sender;
            Metadata md;
            md.network = Network::Udp;
            md.type = InboundType::Socks5;
            md.sourceIp = ip;
            md.sourcePort = sender.port();
            md.inboundIp = inbound.address();
            md.inboundPort = inbound.port();
            md.destination = std::move(request.destination);
            relay->send(md, bytes.subspan(request.payloadOffset));
        }
        buffer.release();
    }
}

}  // namespace

asio::awaitable<void> serveUdpAssociate(Tunnel& tunnel, const InboundLimits& limits,
                                        TcpStream& control, const asio::ip::address& listenAddress,
                                        const Destination& requested) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    auto relaySocket = std::make_shared<RelaySocket>(ex);
    udp::socket& socket = relaySocket->socket;
    error_code ec;
    const bool v6 = listenAddress.is_v6();
    socket.open(v6 ? udp::v6() : udp::v4(), ec);
    if (!ec)
        os::takesListenerSlot(socket.native_handle(), ec);  // closed with relaySocket below
    if (!ec)
        os::markServingSocket(socket.native_handle());
    if (!ec && v6 && listenAddress.is_unspecified())
        socket.set_option(asio::ip::v6_only(false), ec);
    if (!ec)
        socket.bind(udp::endpoint(listenAddress, 0), ec);
    if (!ec)
        socket.non_blocking(true, ec);
    tcp::endpoint local, remote;
    if (!ec)
        local = control.socket().local_endpoint(ec);
    if (!ec)
        remote = control.socket().remote_endpoint(ec);
    std::uint16_t relayPort = 0;
    if (!ec)
        relayPort = socket.local_endpoint(ec).port();
    if (ec) {
        if (tunnel.hooks().log)
            tunnel.hooks().log(LogLevel::Warning,
                               "[UDP] cannot open a relay socket: " + ec.message());
        const auto r = socks5::encodeReply(socks5::Reply::GeneralFailure,
                                           tcp::endpoint(asio::ip::address_v4::any(), 0));
        co_await control.writeAll(asio::buffer(r), ec);
        co_return;
    }
    // The address the client reached us on is one it can send datagrams to.
    const udp::endpoint inbound(plain(local.address()), relayPort);
    const auto reply = socks5::encodeReply(socks5::Reply::Succeeded,
                                           tcp::endpoint(inbound.address(), inbound.port()));
    co_await control.writeAll(asio::buffer(reply), ec);
    if (ec)
        co_return;

    Admission admission;
    admission.clientIp = plain(remote.address());
    if (!requested.isDomain() && !requested.ip.is_unspecified())
        admission.onlyIp = plain(requested.ip);
    admission.onlyPort = requested.port;

    UdpRelayLimits relayLimits;
    relayLimits.idleTimeout = limits.udpIdleTimeout;
    relayLimits.maxSessions = limits.udpMaxSessions;
    auto relay = std::make_shared<UdpRelay>(
        tunnel, ex, relayLimits,
        [relaySocket](const Destination& from, std::span<const std::uint8_t> payload) {
            if (!relaySocket->client)
                return;
            auto& out = relaySocket->out;
            out.clear();
            if (!socks5::appendUdpReplyHeader(out, from))
                return;
            out.insert(out.end(), payload.begin(), payload.end());
            error_code sec;
            // Non-blocking: a reply the socket cannot take now is dropped, like any datagram.
            relaySocket->socket.send_to(asio::buffer(out), *relaySocket->client, 0, sec);
            if (out.capacity() > 16 * 1024)
                std::vector<std::uint8_t>().swap(out);  // idle holds no big buffer
        });

    co_await (watchControl(control) ||
              receiveLoop(relaySocket, relay, admission, inbound, tunnel.hooks()));
    relay->close();
    error_code ignored;
    socket.close(ignored);
}

}  // namespace clash
