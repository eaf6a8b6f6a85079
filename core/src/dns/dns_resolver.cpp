#include "dns/dns_resolver.h"

#include "dns/dns_message.h"
#include "rules/geoip.h"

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
      pool_(settings_.fakeIpRange, std::move(reserved)) {
    main_.configured = settings_.nameserver.empty() ? fallback_ : settings_.nameserver;
    fallbackServers_.configured = settings_.fallback;
}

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

std::optional<asio::ip::address_v4> DnsResolver::embeddedFake(const asio::ip::address& a) const {
    if (a.is_v4())
        return a.to_v4();
    if (!fakePrefix6)
        return std::nullopt;
    const auto bytes = a.to_v6().to_bytes();
    const auto prefix = fakePrefix6->to_bytes();
    if (!std::equal(bytes.begin(), bytes.begin() + 12, prefix.begin()))
        return std::nullopt;
    return asio::ip::address_v4({bytes[12], bytes[13], bytes[14], bytes[15]});
}

asio::ip::address_v6 DnsResolver::fake6(const asio::ip::address_v4& fake) const {
    auto bytes = fakePrefix6->to_bytes();
    const auto v4 = fake.to_bytes();
    std::copy(v4.begin(), v4.end(), bytes.begin() + 12);
    return asio::ip::address_v6(bytes);
}

bool DnsResolver::isFake(const asio::ip::address& address) const {
    const auto v4 = embeddedFake(address);
    return v4 && isFake(*v4);
}

std::optional<std::string> DnsResolver::hostOf(const asio::ip::address& address) const {
    if (address.is_v4())
        return hostOf(address.to_v4());
    if (const auto v4 = embeddedFake(address); v4 && isFake(*v4))
        return pool_.hostFor(*v4);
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
    if (q->type == kTypeAAAA && !answerAaaa)
        co_return buildAnswer(query, {}, kFakeTtl);
    if (settings_.mode == DnsMode::FakeIp && !q->name.empty() && !filtered(q->name)) {
        if (q->type == kTypeA)
            co_return buildAnswer(query, {asio::ip::address(pool_.addressFor(q->name))}, kFakeTtl);
        if (q->type == kTypeAAAA && fakePrefix6)
            co_return buildAnswer(query, {asio::ip::address(fake6(pool_.addressFor(q->name)))},
                                  kFakeTtl);
        if (q->type == kTypeAAAA)
            co_return buildAnswer(query, {}, kFakeTtl);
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
        if (type == kTypeAAAA && !answerAaaa)
            break;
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

asio::awaitable<std::vector<ResolvedUpstream>> DnsResolver::servers(ServerList& list,
                                                                    error_code& ec) {
    {
        std::lock_guard lock(mutex_);
        if (list.resolved)
            co_return *list.resolved;
    }
    std::vector<ResolvedUpstream> out;
    std::vector<ResolvedUpstream> bootstrap;
    for (const auto& u : settings_.defaultNameserver) {
        error_code e;
        const auto a = asio::ip::make_address(u.host, e);
        if (!e)
            bootstrap.push_back({u, a});
    }
    for (const auto& u : list.configured) {
        error_code e;
        const auto a = asio::ip::make_address(u.host, e);
        if (!e) {
            out.push_back({u, a});
            continue;
        }
        // A server named by host name: ask the default servers for its address. TLS still
        // checks the certificate against the name.
        for (const auto& b : bootstrap) {
            const std::uint16_t id = randomId();
            auto reply = co_await askUpstream(b, buildQuery(u.host, kTypeA, id), timeout, e);
            const auto r = parseReply(reply);
            if (e || !r || r->addresses.empty())
                continue;
            for (const auto& addr : r->addresses)
                out.push_back({u, addr});
            break;
        }
    }
    ec = out.empty() ? asio::error::host_not_found : error_code();
    if (!out.empty()) {
        std::lock_guard lock(mutex_);
        list.resolved = out;
    }
    co_return out;
}

bool DnsResolver::distrusted(const std::vector<std::uint8_t>& reply) const {
    const auto r = parseReply(reply);
    if (!r)
        return false;
    const FallbackFilter& f = settings_.fallbackFilter;
    for (const auto& a : r->addresses) {
        for (const IpPrefix& p : f.ipcidr)
            if (p.contains(a))
                return true;
        if (f.geoip && geoIp) {
            const auto country = geoIp->country(a);
            if (!country || *country != f.geoipCode)
                return true;
        }
    }
    return false;
}

asio::awaitable<std::vector<std::uint8_t>> DnsResolver::exchange(
    const std::vector<std::uint8_t>& query, error_code& ec) {
    if (auto cached = cache_.lookup(query)) {
        ec = {};
        co_return std::move(*cached);
    }
    const bool withFallback = !fallbackServers_.configured.empty();
    bool straightToFallback = false;
    if (withFallback) {
        if (const auto q = parseQuery(query))
            for (const auto& p : settings_.fallbackFilter.domain)
                straightToFallback = straightToFallback || matchesPattern(p, q->name);
    }
    std::vector<std::uint8_t> reply;
    if (!straightToFallback)
        reply = co_await ask(main_, query, ec);
    if (withFallback && (straightToFallback || ec || distrusted(reply))) {
        error_code fallbackEc;
        auto other = co_await ask(fallbackServers_, query, fallbackEc);
        if (!fallbackEc) {
            reply = std::move(other);
            ec = {};
        } else if (straightToFallback) {
            ec = fallbackEc;
        }
    }
    if (!ec)
        cache_.store(query, reply);
    co_return reply;
}

asio::awaitable<std::vector<std::uint8_t>> DnsResolver::ask(ServerList& list,
                                                            const std::vector<std::uint8_t>& query,
                                                            error_code& ec) {
    const auto to = co_await servers(list, ec);
    if (ec)
        co_return std::vector<std::uint8_t>{};
    ec = asio::error::timed_out;
    for (const auto& server : to) {
        auto reply = co_await askUpstream(server, query, timeout, ec);
        if (!ec)
            co_return reply;
    }
    co_return std::vector<std::uint8_t>{};
}

}  // namespace clash::dns
