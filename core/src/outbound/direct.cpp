/*
 * Connects traffic straight to its destination, or refuses it. A direct UDP session gets one
 * unconnected socket whose family is settled by its first destination; after that it resolves
 * names, sends, and filters replies on its own. Names go through an installed hook if there is one
 * and otherwise through the system resolver, under the same time limit. Failures come back in ec
 * rather than as exceptions from the socket calls, with a null result where an object was asked
 * for.
 */
#include "outbound/direct.h"

#include "common/resolve_hook.h"
#include "os/file_limit.h"
#include "os/socket_protect.h"
#include "outbound/tcp_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <utility>

namespace clash {

using asio::ip::udp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Names and peers remembered per socket; a session normally talks to one.
constexpr std::size_t kRemembered = 16;

// Turns an IPv4 address in mapped IPv6 form back into IPv4. Both spellings then compare equal,
// which the peer filter and the choice of family rely on.
asio::ip::address plain(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}

// Resolves `host` within `timeout`, preferring an address of `family` (v6 or not).
asio::awaitable<asio::ip::address> resolveName(const std::string& host, bool v6,
                                               std::chrono::milliseconds timeout, error_code& ec) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, timeout);
    std::vector<asio::ip::address> found;
    if (auto hook = resolveHook()) {
        // The look-up races the timer, and the one that finishes first cancels the other. Index 1
        // means that the timer won; timed_out then replaces whatever the cancelled look-up left in
        // ec.
        auto result = co_await ((*hook)(host, ec) || timer.async_wait(kTuple));
        if (result.index() == 1) {
            ec = asio::error::timed_out;
            co_return asio::ip::address();
        }
        if (ec)
            co_return asio::ip::address();
        found = std::move(std::get<0>(result));
    } else {
        udp::resolver resolver(ex);
        auto result =
            co_await (resolver.async_resolve(host, "0", kTuple) || timer.async_wait(kTuple));
        if (result.index() == 1) {
            ec = asio::error::timed_out;
            co_return asio::ip::address();
        }
        auto [e, results] = std::get<0>(result);
        ec = e;
        if (ec)
            co_return asio::ip::address();
        for (const auto& r : results)
            found.push_back(r.endpoint().address());
    }
    // The first address of the wanted family wins, and otherwise the first of the other family.
    // With v6 false and an IPv6 address listed before an IPv4 one, the IPv4 one is returned; if
    // the IPv6 one stands alone, it is returned instead.
    std::optional<asio::ip::address> first;
    for (const auto& r : found) {
        const auto a = plain(r);
        if (a.is_v6() == v6)
            co_return a;
        if (!first)
            first = a;
    }
    if (!first)
        ec = asio::error::host_not_found;
    co_return first.value_or(asio::ip::address());
}

class DirectPacketConn final : public PacketConn {
public:
    DirectPacketConn(udp::socket socket, bool v6, std::chrono::milliseconds resolveTimeout)
        : socket_(std::move(socket)), v6_(v6), resolveTimeout_(resolveTimeout) {}

    asio::awaitable<void> sendTo(asio::const_buffer payload, const Destination& to,
                                 error_code& ec) override {
        ec = {};
        asio::ip::address ip = to.ip;
        if (to.isDomain()) {
            ip = co_await lookup(to.host, ec);
            if (ec)
                co_return;
        }
        const bool v6Socket = v6_;
        ip = plain(ip);
        udp::endpoint target(ip, to.port);
        // An IPv4 socket cannot send to an IPv6 address, so that packet fails with an error. An
        // IPv6 socket is given an IPv4 target in mapped form.
        if (ip.is_v6() != v6Socket) {
            if (!v6Socket) {
                ec = asio::error::address_family_not_supported;
                co_return;
            }
            target =
                udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, ip.to_v4()), to.port);
        }
        // Recorded before the send, so that a quick reply already passes the filter in
        // receiveFrom. It is stored in plain form, as the filter compares it.
        remember(peers_, ip);
        auto [e, n] = co_await socket_.async_send_to(payload, target, kTuple);
        (void)n;
        ec = e;
    }

    asio::awaitable<std::size_t> receiveFrom(asio::mutable_buffer payload, Destination& from,
                                             error_code& ec) override {
        for (;;) {
            udp::endpoint sender;
            auto [e, n] = co_await socket_.async_receive_from(payload, sender, kTuple);
            ec = e;
            if (ec)
                co_return 0;
            // Only the peers this session sent to may answer through it.
            const auto ip = plain(sender.address());
            // Only the address is compared, so a known peer may answer from another port. A packet
            // from anyone else is dropped and the wait starts again; the caller never sees it.
            if (std::find(peers_.begin(), peers_.end(), ip) == peers_.end())
                continue;
            from = Destination{{}, ip, sender.port()};
            co_return n;
        }
    }

    // A receive that is waiting ends with operation_aborted, which also ends the loop in
    // receiveFrom.
    void close() override {
        error_code ignored;
        socket_.close(ignored);
    }

private:
    template <class T>
    static void remember(std::deque<T>& list, const T& value) {
        // A value already listed keeps its place, so entries leave in the order they were first
        // added, not by last use. The 17th distinct value pushes out the first; a peer dropped
        // this way is heard again only after another send to it.
        if (std::find(list.begin(), list.end(), value) != list.end())
            return;
        list.push_back(value);
        if (list.size() > kRemembered)
            list.pop_front();
    }

    asio::awaitable<asio::ip::address> lookup(const std::string& host, error_code& ec) {
        // A remembered name keeps its address for the session until it is pushed out, so later
        // packets go to the same server without a new look-up. A hit leaves ec as the caller
        // cleared it.
        for (const auto& [name, ip] : names_)
            if (name == host)
                co_return ip;
        const auto ip = co_await resolveName(host, v6_, resolveTimeout_, ec);
        // A failure is not remembered, so the next packet to that name tries again.
        if (!ec)
            remember(names_, std::pair{host, ip});
        co_return ip;
    }

    udp::socket socket_;
    bool v6_;  // the socket's family
    std::chrono::milliseconds resolveTimeout_;
    std::deque<asio::ip::address> peers_;
    std::deque<std::pair<std::string, asio::ip::address>> names_;
};

}  // namespace

asio::awaitable<std::unique_ptr<ProxyStream>> DirectOutbound::dialTcp(
    const Metadata& md, std::vector<std::string>& chains, error_code& ec) {
    auto socket = co_await dialTcpSocket(md.destination, md.resolvedIp, timeout_, ec);
    if (ec)
        co_return nullptr;
    chains.push_back(name());
    co_return std::make_unique<TcpStream>(std::move(socket));
}

asio::awaitable<std::unique_ptr<PacketConn>> DirectOutbound::listenUdp(
    const Metadata& md, std::vector<std::string>& chains, error_code& ec) {
    ec = {};
    // The socket's family follows the destination: its address, the address a rule resolved,
    // or a fresh look-up of its name.
    asio::ip::address target = md.destination.isDomain() ? md.resolvedIp : md.destination.ip;
    // An unspecified address here means that no rule has resolved the name. The look-up then
    // prefers IPv4, because its v6 argument is false.
    if (md.destination.isDomain() && target.is_unspecified()) {
        target = co_await resolveName(md.destination.host, false, timeout_, ec);
        if (ec)
            co_return nullptr;
    }
    // Unwrapped before the socket is opened, so that a mapped IPv4 destination gets an IPv4
    // socket.
    target = plain(target);
    udp::socket socket(co_await asio::this_coro::executor);
    socket.open(target.is_v6() ? udp::v6() : udp::v4(), ec);
    // This check and the next need the native handle, so they come after open. On an early return
    // the local socket closes itself.
    if (!ec && os::takesListenerSlot(socket.native_handle(), ec))
        co_return nullptr;
    // Done before any packet leaves, since the interface must be fixed by then. protectSocket
    // returns only a bool, so the error code is chosen here.
    if (!ec && !os::protectSocket(socket.native_handle(), target))
        ec = asio::error::access_denied;
    // Port 0 lets the system pick a free port, and binding now means that receiving can start
    // before the first send.
    if (!ec)
        socket.bind(udp::endpoint(target.is_v6() ? udp::v6() : udp::v4(), 0), ec);
    if (ec)
        co_return nullptr;
    // The name is added only once the socket is ready, so a failed attempt leaves chains
    // unchanged.
    chains.push_back(name());
    co_return std::make_unique<DirectPacketConn>(std::move(socket), target.is_v6(), timeout_);
}

asio::awaitable<std::unique_ptr<ProxyStream>> RejectOutbound::dialTcp(
    const Metadata&, std::vector<std::string>& chains, error_code& ec) {
    // Unlike a failed direct attempt, a refusal is recorded in chains, so the caller can see which
    // outbound refused. Nothing here suspends or touches the network.
    chains.push_back(name());
    ec = asio::error::connection_refused;
    co_return nullptr;
}

asio::awaitable<std::unique_ptr<PacketConn>> RejectOutbound::listenUdp(
    const Metadata&, std::vector<std::string>& chains, error_code& ec) {
    chains.push_back(name());
    ec = asio::error::connection_refused;
    co_return nullptr;
}

}  // namespace clash
