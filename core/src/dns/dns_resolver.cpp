/*
 * Answers DNS queries and looks names up through UDP upstream servers. A raw query enters at
 * answer(), which builds a fake reply itself or passes the query to exchange(); lookup() builds
 * its own queries and takes the same road. exchange() gets the endpoints from servers(), which
 * keeps them after the first success, and ask() tries them in turn. In redir-host mode replies
 * also pass through remember(), so that hostOf() can later map an address back to its name. mutex_
 * guards the server list and that map, and is released before any co_await.
 */
#include "dns/dns_resolver.h"

#include "dns/dns_message.h"
#include "os/file_limit.h"
#include "os/socket_protect.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <random>

namespace clash::dns {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxSeen = 8192;
constexpr std::uint32_t kFakeTtl = 1;  // fake answers are cheap to repeat and must not outlive us

std::uint16_t randomId() {
    thread_local std::mt19937 gen{std::random_device{}()};
    return static_cast<std::uint16_t>(gen());
}

}  // namespace

bool matchesPattern(std::string_view pattern, std::string_view host) {
    // The character in front of the base must be a dot: "+.example.com" takes "example.com" and
    // "a.b.example.com" but not "badexample.com". Comparison is byte for byte, so letter case must
    // agree.
    if (pattern.rfind("+.", 0) == 0) {
        const std::string_view base = pattern.substr(2);
        return host == base || (host.size() > base.size() && host.ends_with(base) &&
                                host[host.size() - base.size() - 1] == '.');
    }
    if (pattern.rfind("*.", 0) == 0) {
        // With the dot kept in base, just the extra label is left in front: "a.example.com" leaves
        // "a" and matches, "a.b.example.com" leaves "a.b" and fails on its dot, and "example.com"
        // is too short to match.
        const std::string_view base = pattern.substr(1);  // ".name"
        if (host.size() <= base.size() || !host.ends_with(base))
            return false;
        const std::string_view label = host.substr(0, host.size() - base.size());
        return label.find('.') == std::string_view::npos;
    }
    return pattern == host;
}

DnsResolver::DnsResolver(DnsSettings settings, std::vector<DnsUpstream> fallback,
                         std::vector<asio::ip::address_v4> reserved)
    : settings_(std::move(settings)),
      fallback_(std::move(fallback)),
      pool_(settings_.fakeIpRange, std::move(reserved)) {}

bool DnsResolver::filtered(const std::string& host) const {
    for (const auto& p : settings_.fakeIpFilter)
        if (matchesPattern(p, host))
            return true;
    return false;
}

// True for the whole range, whether or not the address was ever handed out; hostOf() tells whether
// a name stands behind it.
bool DnsResolver::isFake(const asio::ip::address_v4& address) const {
    return settings_.mode == DnsMode::FakeIp && pool_.contains(address);
}

std::optional<std::string> DnsResolver::hostOf(const asio::ip::address_v4& address) const {
    if (settings_.mode == DnsMode::FakeIp)
        return pool_.hostFor(address);
    if (settings_.mode == DnsMode::RedirHost) {
        std::lock_guard lock(mutex_);
        if (auto it = seen_.find(address.to_uint()); it != seen_.end())
            return it->second;
    }
    return std::nullopt;
}

void DnsResolver::remember(const std::vector<asio::ip::address>& addresses,
                           const std::string& host) {
    std::lock_guard lock(mutex_);
    for (const auto& a : addresses) {
        if (!a.is_v4())
            continue;
        const auto key = a.to_v4().to_uint();
        // Only a new address joins seenOrder_, so a key is queued once and queue and map stay the
        // same size. A known address takes the newer name but keeps its place: the 8193rd distinct
        // address pushes out the first one inserted, however recently that one was renewed.
        if (seen_.insert_or_assign(key, host).second) {
            seenOrder_.push_back(key);
            if (seenOrder_.size() > kMaxSeen) {
                seen_.erase(seenOrder_.front());
                seenOrder_.pop_front();
            }
        }
    }
}

asio::awaitable<std::vector<std::uint8_t>> DnsResolver::answer(std::vector<std::uint8_t> query) {
    const auto q = parseQuery(query);
    if (!q)
        co_return std::vector<std::uint8_t>{};
    // Other record types, filtered names and an empty name fall through to the upstream servers.
    // An AAAA query gets an answer without addresses instead of being forwarded, since a real IPv6
    // address would let the client go around the fake one.
    if (settings_.mode == DnsMode::FakeIp && !q->name.empty() && !filtered(q->name)) {
        if (q->type == kTypeA)
            co_return buildAnswer(query, {asio::ip::address(pool_.addressFor(q->name))}, kFakeTtl);
        if (q->type == kTypeAAAA)
            co_return buildAnswer(query, {}, kFakeTtl);  // IPv4 only: the fake range is IPv4
    }
    error_code ec;
    auto reply = co_await exchange(query, ec);
    if (ec || reply.empty())
        co_return buildFailure(query, kRcodeServFail);
    if (settings_.mode == DnsMode::RedirHost) {
        if (auto r = parseReply(reply); r && !r->name.empty())
            remember(r->addresses, r->name);
    }
    co_return reply;
}

asio::awaitable<std::vector<asio::ip::address>> DnsResolver::lookup(std::string host,
                                                                    error_code& ec) {
    std::vector<asio::ip::address> out;
    error_code parseEc;
    const auto literal = asio::ip::make_address(host, parseEc);
    if (!parseEc) {
        ec = {};
        out.push_back(literal);
        co_return out;
    }
    for (std::uint16_t type : {kTypeA, kTypeAAAA}) {
        const std::uint16_t id = randomId();
        auto reply = co_await exchange(buildQuery(host, type, id), ec);
        if (ec)
            co_return out;
        const auto r = parseReply(reply);
        if (r && r->id == id)
            out.insert(out.end(), r->addresses.begin(), r->addresses.end());
        if (!out.empty())
            break;
    }
    ec = out.empty() ? asio::error::host_not_found : error_code();
    co_return out;
}

asio::awaitable<std::vector<udp::endpoint>> DnsResolver::servers(error_code& ec) {
    {
        // The lock ends with this block, because a coroutine may resume on another thread after
        // the co_await below, and a std::mutex must be unlocked by the thread that locked it. Two
        // early callers may thus both resolve the list; the later result is kept.
        std::lock_guard lock(mutex_);
        if (servers_)
            co_return *servers_;
    }
    std::vector<udp::endpoint> out;
    std::vector<udp::endpoint> bootstrap;
    for (const auto& u : settings_.defaultNameserver) {
        error_code e;
        const auto a = asio::ip::make_address(u.host, e);
        if (!e)
            bootstrap.emplace_back(a, u.port);
    }
    const auto& list = settings_.nameserver.empty() ? fallback_ : settings_.nameserver;
    for (const auto& u : list) {
        error_code e;
        const auto a = asio::ip::make_address(u.host, e);
        if (!e) {
            out.emplace_back(a, u.port);
            continue;
        }
        // A server named by host name: ask the default servers for its address.
        if (bootstrap.empty())
            continue;
        const std::uint16_t id = randomId();
        auto reply = co_await ask(bootstrap, buildQuery(u.host, kTypeA, id), e);
        if (auto r = parseReply(reply); !e && r && r->id == id)
            for (const auto& addr : r->addresses)
                out.emplace_back(addr, u.port);
    }
    // A failure is not stored, so the next call tries again, while a success is kept for the
    // resolver's lifetime. Servers that yielded no address are simply absent from the stored list.
    ec = out.empty() ? asio::error::host_not_found : error_code();
    if (!out.empty()) {
        std::lock_guard lock(mutex_);
        servers_ = out;
    }
    co_return out;
}

asio::awaitable<std::vector<std::uint8_t>> DnsResolver::exchange(
    const std::vector<std::uint8_t>& query, error_code& ec) {
    const auto to = co_await servers(ec);
    if (ec)
        co_return std::vector<std::uint8_t>{};
    co_return co_await ask(to, query, ec);
}

asio::awaitable<std::vector<std::uint8_t>> DnsResolver::ask(const std::vector<udp::endpoint>& to,
                                                            const std::vector<std::uint8_t>& query,
                                                            error_code& ec) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    const std::uint16_t id =
        query.size() >= 2 ? static_cast<std::uint16_t>((query[0] << 8) | query[1]) : 0;
    // Stands until a matching reply arrives, so running out of servers for whatever reason, a
    // socket that would not open as much as silence, is reported as a timeout.
    ec = asio::error::timed_out;
    for (const auto& server : to) {
        udp::socket socket(ex);
        error_code e;
        socket.open(server.protocol(), e);
        if (e || os::takesListenerSlot(socket.native_handle(), e) ||
            !os::protectSocket(socket.native_handle(), server.address()))
            continue;
        socket.connect(server, e);
        if (e)
            continue;
        auto [se, sn] = co_await socket.async_send(asio::buffer(query), kTuple);
        (void)sn;
        if (se)
            continue;
        // One timer serves all datagrams from this server: an ignored one leads back to the
        // receive without extending the wait. Three silent servers at 2000 ms each make a query
        // last about six seconds.
        asio::steady_timer timer(ex, timeout);
        std::vector<std::uint8_t> buffer(65535);
        for (;;) {
            auto result = co_await (socket.async_receive(asio::buffer(buffer), kTuple) ||
                                    timer.async_wait(kTuple));
            if (result.index() == 1)
                break;
            auto [re, n] = std::get<0>(result);
            if (re)
                break;
            // Only a reply to this query (same id) counts; anything else is ignored.
            if (n < 12 || static_cast<std::uint16_t>((buffer[0] << 8) | buffer[1]) != id)
                continue;
            buffer.resize(n);
            ec = {};
            co_return buffer;
        }
    }
    co_return std::vector<std::uint8_t>{};
}

}  // namespace clash::dns
