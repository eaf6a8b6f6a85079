#include "dns/dns_server.h"

#include "os/socket_protect.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <charconv>

namespace clash::dns {

using asio::ip::udp;
using boost::system::error_code;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr int kMaxInFlight = 256;  // queries waiting for an upstream; more are dropped
}  // namespace

struct DnsServer::State {
    State(asio::io_context& ioc, std::shared_ptr<DnsResolver> r)
        : socket(asio::make_strand(ioc)), resolver(std::move(r)) {}
    udp::socket socket;
    std::shared_ptr<DnsResolver> resolver;
    std::atomic<int> inFlight{0};
};

namespace {

asio::awaitable<void> serveOne(std::shared_ptr<DnsServer::State> s, std::vector<std::uint8_t> query,
                               udp::endpoint from) {
    auto reply = co_await s->resolver->answer(std::move(query));
    if (!reply.empty())
        co_await s->socket.async_send_to(asio::buffer(reply), from, kTuple);
    s->inFlight.fetch_sub(1);
}

asio::awaitable<void> receiveLoop(std::shared_ptr<DnsServer::State> s) {
    std::vector<std::uint8_t> buffer(65535);
    for (;;) {
        udp::endpoint from;
        auto [ec, n] = co_await s->socket.async_receive_from(asio::buffer(buffer), from, kTuple);
        if (ec == asio::error::operation_aborted || !s->socket.is_open())
            co_return;
        if (ec)
            continue;
        // The count goes up before the coroutine is spawned, so queries that have yet to run are
        // included and a burst cannot overrun the limit. A dropped query gets no reply at all.
        if (s->inFlight.load() >= kMaxInFlight)
            continue;
        s->inFlight.fetch_add(1);
        // The query is copied out because the next receive overwrites buffer.
        asio::co_spawn(
            s->socket.get_executor(),
            serveOne(s, std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n), from),
            asio::detached);
    }
}

}  // namespace

DnsServer::DnsServer(asio::io_context& ioc, std::shared_ptr<DnsResolver> resolver)
    : state_(std::make_shared<State>(ioc, std::move(resolver))) {}

DnsServer::~DnsServer() {
    stop();
}

std::optional<std::string> DnsServer::start(const std::string& listen) {
    const auto colon = listen.rfind(':');
    if (colon == std::string::npos)
        return "dns: listen must be host:port";
    unsigned port = 0;
    const std::string portText = listen.substr(colon + 1);
    const auto [end, pec] =
        std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (pec != std::errc() || end != portText.data() + portText.size() || port > 65535)
        return "dns: listen has no valid port";
    std::string host = listen.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    error_code ec;
    const auto address = host.empty() ? asio::ip::address(asio::ip::address_v4::any())
                                      : asio::ip::make_address(host, ec);
    if (ec)
        return "dns: listen address " + host + " is not an address";
    udp::endpoint ep(address, static_cast<std::uint16_t>(port));
    state_->socket.open(ep.protocol(), ec);
    if (!ec) {
        os::markServingSocket(state_->socket.native_handle());
        state_->socket.bind(ep, ec);
    }
    if (ec) {
        error_code ignored;
        state_->socket.close(ignored);
        return "dns: cannot listen on " + listen + ": " + ec.message();
    }
    port_ = state_->socket.local_endpoint(ec).port();
    asio::co_spawn(state_->socket.get_executor(), receiveLoop(state_), asio::detached);
    return std::nullopt;
}

void DnsServer::stop() {
    // The close is posted to the strand so that it cannot run at the same time as the coroutines
    // using the socket. The lambda's own pointer keeps the State alive until then, even when the
    // destructor made the call.
    auto s = state_;
    asio::post(s->socket.get_executor(), [s] {
        error_code ignored;
        s->socket.close(ignored);
    });
}

}  // namespace clash::dns
