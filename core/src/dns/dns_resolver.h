// The core's DNS: answers the queries of the machine (hijacked from the TUN device or sent to
// the DNS listener) in normal, fake-ip or redir-host mode, resolves the names the core itself
// connects to through the upstream servers, and tells which name an address stands for.
// Upstream answers are cached for their TTL; with `fallback` servers, an answer whose address
// the fallback filter distrusts (outside the GeoIP country, in a listed network) is asked again
// there. Upstream queries leave through protected sockets (os::protectSocket), never through
// the TUN.
#pragma once

#include "config/tun_settings.h"
#include "dns/dns_cache.h"
#include "dns/dns_upstream.h"
#include "dns/fake_ip_pool.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace clash {
class GeoIp;
}

namespace clash::dns {

// "name", "*.name" (exactly one more label), "+.name" (the name and everything below it).
bool matchesPattern(std::string_view pattern, std::string_view host);

class DnsResolver {
public:
    // `fallback`: servers used when the settings name none (the system's). `reserved`: fake-range
    // addresses never handed out.
    DnsResolver(DnsSettings settings, std::vector<DnsUpstream> fallback,
                std::vector<boost::asio::ip::address_v4> reserved);

    // The reply to one query, or empty when there is none to give (not a query; every upstream
    // silent yields SERVFAIL instead).
    boost::asio::awaitable<std::vector<std::uint8_t>> answer(std::vector<std::uint8_t> query);

    // Real addresses of `host` (IPv4 first) from the upstream servers.
    boost::asio::awaitable<std::vector<boost::asio::ip::address>> lookup(
        std::string host, boost::system::error_code& ec);

    // The name behind an address: a fake address, or an address a redir-host answer carried.
    std::optional<std::string> hostOf(const boost::asio::ip::address_v4& address) const;
    std::optional<std::string> hostOf(const boost::asio::ip::address& address) const;
    bool isFake(const boost::asio::ip::address_v4& address) const;
    bool isFake(const boost::asio::ip::address& address) const;
    DnsMode mode() const { return settings_.mode; }

    std::chrono::milliseconds timeout{2000};  // per upstream attempt
    // AAAA questions get real answers (else an empty one: the machine then uses IPv4).
    bool answerAaaa = true;
    // The country database for the fallback filter; without it that test is skipped.
    std::shared_ptr<const GeoIp> geoIp;
    // Fake-ip AAAA answers: this prefix (its first 96 bits) with the name's fake IPv4 address in
    // the last 32; unset: AAAA questions of fake-ip names get an empty answer.
    std::optional<boost::asio::ip::address_v6> fakePrefix6;

private:
    boost::asio::awaitable<std::vector<std::uint8_t>> exchange(
        const std::vector<std::uint8_t>& query, boost::system::error_code& ec);
    struct ServerList {
        std::vector<DnsUpstream> configured;
        std::optional<std::vector<ResolvedUpstream>> resolved;  // once, when first needed
    };
    boost::asio::awaitable<std::vector<ResolvedUpstream>> servers(ServerList& list,
                                                                  boost::system::error_code& ec);
    boost::asio::awaitable<std::vector<std::uint8_t>> ask(ServerList& list,
                                                          const std::vector<std::uint8_t>& query,
                                                          boost::system::error_code& ec);
    bool distrusted(const std::vector<std::uint8_t>& reply) const;
    // The fake IPv4 address an IPv6 fake address carries.
    std::optional<boost::asio::ip::address_v4> embeddedFake(
        const boost::asio::ip::address& a) const;
    boost::asio::ip::address_v6 fake6(const boost::asio::ip::address_v4& fake) const;
    bool filtered(const std::string& host) const;
    void remember(const std::vector<boost::asio::ip::address>& addresses, const std::string& host);

    DnsSettings settings_;
    std::vector<DnsUpstream> fallback_;
    FakeIpPool pool_;

    DnsCache cache_;
    ServerList main_;
    ServerList fallbackServers_;
    mutable std::mutex mutex_;
    std::unordered_map<std::uint32_t, std::string> seen_;  // redir-host: address -> name
    std::deque<std::uint32_t> seenOrder_;
};

}  // namespace clash::dns
