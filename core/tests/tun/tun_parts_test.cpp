// The pieces of TUN mode that do no I/O: IPv4 packet rewriting and building, DNS messages,
// the fake-ip pool, name patterns and the tun/dns settings.
#include "../dns/loopback_upstream.h"
#include "config/tun_settings.h"
#include "config/yaml_guard.h"
#include "dns/dns_message.h"
#include "dns/dns_resolver.h"
#include "dns/fake_ip_pool.h"
#include "inbound/tun_packet.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <thread>

using namespace clash;
namespace ip = boost::asio::ip;

namespace {

tun::Endpoint ep(const char* address, std::uint16_t port) {
    return tun::Endpoint::of(ip::make_address(address), port);
}

// The checksum of the transport header over the pseudo-header, as a receiver checks it.
bool transportChecksumOk(const std::vector<std::uint8_t>& p) {
    // The low four bits of byte 0 count the header's 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
    const std::size_t ihl = (p[0] & 0x0f) * 4;
    const std::size_t total = (p[2] << 8) | p[3];
    // The length comes from the packet's own total-length field and not from p.size(), so a wrong
    // field makes the check fail. For tcpSyn() it is 47 - 20 = 27.
    const std::size_t length = total - ihl;
    std::uint32_t pseudo = 0;
    // Bytes 12 to 19 are the source and destination addresses, added as four big-endian 16-bit
    // words.
    for (std::size_t i = 12; i < 20; i += 2)
        pseudo += (p[i] << 8) | p[i + 1];
    pseudo += p[9] + static_cast<std::uint32_t>(length);
    // One's-complement addition puts each carry back in at the low end. A fold can carry again,
    // hence the loop: 0x1ffff becomes 0x10000 and then 0x0001.
    while (pseudo >> 16)
        pseudo = (pseudo & 0xffff) + (pseudo >> 16);
    // The stored checksum is the complement of the sum of everything else, so a sum that includes
    // it comes to 0xffff when the packet is intact.
    return tun::onesSum({p.data() + ihl, length}, pseudo) == 0xffff;
}

// The IPv4 checksum covers the IP header alone, so there is no pseudo-header and a damaged payload
// goes unnoticed here.
bool ipChecksumOk(const std::vector<std::uint8_t>& p) {
    return tun::onesSum({p.data(), static_cast<std::size_t>((p[0] & 0x0f) * 4)}) == 0xffff;
}

// A TCP SYN with a 4-byte option and 3 payload bytes, checksums right.
std::vector<std::uint8_t> tcpSyn() {
    // The total length of 47 is 20 bytes of IP header, 24 of TCP header with its option and 3 of
    // payload. Both checksum fields start as zero because the sums below run over them.
    std::vector<std::uint8_t> p = {
        0x45, 0,    0,    47,   0x12, 0x34, 0x40, 0, 64, 6, 0, 0,  // version .. protocol, checksum
        198,  18,   0,    1,    10,   214,  0,    1,               // 198.18.0.1 -> 10.214.0.1
        0xc3, 0x50, 0,    80,                                      // 50000 -> 80
        0,    0,    0,    1,    0,    0,    0,    0,               // seq, ack
        0x60, 0x02, 0xff, 0xff, 0,    0,    0,    0,               // offset 24, SYN, window
        2,    4,    0x05, 0xb4,                                    // MSS option
        'a',  'b',  'c'};
    // Must be computed while bytes 10 and 11 are still zero. onesSum returns the plain sum, so it
    // is complemented here before being stored.
    std::uint16_t c = static_cast<std::uint16_t>(~tun::onesSum({p.data(), 20}));
    p[10] = static_cast<std::uint8_t>(c >> 8);
    p[11] = static_cast<std::uint8_t>(c);
    // Each address is split into two 16-bit words, then come protocol 6 and the TCP length, 24 + 3
    // = 27. A change to the addresses, the option or the payload above has to be repeated here.
    std::uint32_t pseudo = (198 << 8 | 18) + (0 << 8 | 1) + (10 << 8 | 214) + (0 << 8 | 1) + 6 + 27;
    // The TCP length is odd, so the last payload byte has no partner and has to count as the high
    // half of a word padded with zero.
    c = static_cast<std::uint16_t>(~tun::onesSum({p.data() + 20, 27}, pseudo));
    // The TCP checksum lies 16 bytes into the TCP header, and 20 + 16 = 36. It is stored high byte
    // first.
    p[36] = static_cast<std::uint8_t>(c >> 8);
    p[37] = static_cast<std::uint8_t>(c);
    return p;
}

}  // namespace

TEST(TunPacket, TcpRewriteKeepsChecksumsValid) {
    auto p = tcpSyn();
    ASSERT_TRUE(ipChecksumOk(p));
    ASSERT_TRUE(transportChecksumOk(p));
    const auto info = tun::inspect(p);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->proto, tun::Proto::Tcp);
    EXPECT_TRUE(info->tcpSyn);
    EXPECT_FALSE(info->tcpEnds);
    EXPECT_EQ(info->src, ep("198.18.0.1", 50000));
    EXPECT_EQ(info->dst, ep("10.214.0.1", 80));

    tun::rewrite(p, *info, ep("198.18.0.2", 1024), ep("198.18.0.1", 40000));
    EXPECT_TRUE(ipChecksumOk(p));
    EXPECT_TRUE(transportChecksumOk(p));
    const auto after = tun::inspect(p);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->src, ep("198.18.0.2", 1024));
    EXPECT_EQ(after->dst, ep("198.18.0.1", 40000));
    EXPECT_EQ(p[44], 'a');  // payload untouched
}

TEST(TunPacket, PartialChecksumFollowsTheAddressesOnly) {
    // As the system hands a packet over for the checksum to be completed later: the field holds
    // the pseudo-header's sum (addresses, protocol, length), not the complement of the full one.
    auto pseudoSum = [](const std::vector<std::uint8_t>& p) {
        std::uint32_t sum = tun::onesSum({p.data() + 12, 8});
        sum += 6 + 27;  // TCP, the segment's length
        while (sum >> 16)
            sum = (sum & 0xffff) + (sum >> 16);
        return static_cast<std::uint16_t>(sum);
    };
    auto p = tcpSyn();
    p[36] = static_cast<std::uint8_t>(pseudoSum(p) >> 8);
    p[37] = static_cast<std::uint8_t>(pseudoSum(p));
    const auto info = tun::inspect(p);
    ASSERT_TRUE(info);
    tun::rewrite(p, *info, ep("198.18.0.2", 1024), ep("198.18.0.1", 40000), true);
    EXPECT_TRUE(ipChecksumOk(p));
    EXPECT_EQ((p[36] << 8) | p[37], pseudoSum(p));
}

TEST(TunPacket, BuiltUdpIsValidAndReadsBack) {
    const std::vector<std::uint8_t> payload = {1, 2, 3, 4, 5};
    const auto p = tun::buildUdp(ep("10.214.0.53", 53), ep("198.18.0.1", 40001), payload);
    ASSERT_EQ(p.size(), 20u + 8u + payload.size());
    EXPECT_TRUE(ipChecksumOk(p));
    EXPECT_TRUE(transportChecksumOk(p));
    const auto info = tun::inspect(p);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->proto, tun::Proto::Udp);
    const auto body = tun::udpPayload(p, *info);
    EXPECT_EQ(std::vector<std::uint8_t>(body.begin(), body.end()), payload);
}

TEST(TunPacket, RejectsWhatItDoesNotHandle) {
    auto p = tcpSyn();
    auto fragment = p;
    fragment[6] = 0x20;  // more fragments
    EXPECT_FALSE(tun::inspect(fragment));
    EXPECT_FALSE(tun::inspect(std::span(p.data(), 30)));  // shorter than its total length
    auto icmp = p;
    icmp[9] = 1;
    EXPECT_FALSE(tun::inspect(icmp));
    auto badOffset = p;
    badOffset[32] = 0xf0;  // TCP header longer than the packet
    EXPECT_FALSE(tun::inspect(badOffset));
}

namespace {

// The UDP checksum of an IPv6 packet over its pseudo-header, as a receiver checks it.
bool transportChecksumOk6(const std::vector<std::uint8_t>& p, std::size_t transport) {
    const std::size_t length = p.size() - transport;
    std::uint32_t pseudo = tun::onesSum({p.data() + 8, 32});
    pseudo += static_cast<std::uint32_t>(length) + 17;  // UDP
    while (pseudo >> 16)
        pseudo = (pseudo & 0xffff) + (pseudo >> 16);
    return tun::onesSum({p.data() + transport, length}, pseudo) == 0xffff;
}

// A UDP packet over IPv6 from the fake prefix to an origin, built by the codec itself.
std::vector<std::uint8_t> udp6() {
    const std::vector<std::uint8_t> payload = {'p', 'i', 'n', 'g'};
    return tun::buildUdp(ep("fdfe:dcba:9876::c612:5", 40000), ep("fd00:214::1", 7007), payload);
}

}  // namespace

TEST(TunPacket, Ipv6UdpBuildsReadsAndRewrites) {
    auto p = udp6();
    ASSERT_EQ(p.size(), 40u + 8u + 4u);
    EXPECT_TRUE(transportChecksumOk6(p, 40));
    const auto info = tun::inspect(p);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->v6);
    EXPECT_EQ(info->proto, tun::Proto::Udp);
    EXPECT_EQ(info->src, ep("fdfe:dcba:9876::c612:5", 40000));
    EXPECT_EQ(info->dst, ep("fd00:214::1", 7007));
    tun::rewrite(p, *info, ep("fdfe:dcba:9876::2", 1024), ep("fdfe:dcba:9876::1", 5353));
    EXPECT_TRUE(transportChecksumOk6(p, 40));
    const auto after = tun::inspect(p);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->dst, ep("fdfe:dcba:9876::1", 5353));
    const auto body = tun::udpPayload(p, *after);
    EXPECT_EQ(std::string(body.begin(), body.end()), "ping");
}

TEST(TunPacket, Ipv6ExtensionHeadersAreSkippedAndFragmentsRefused) {
    const auto plain = udp6();
    // The same datagram behind an 8-byte destination options header.
    std::vector<std::uint8_t> withOptions(plain.begin(), plain.begin() + 40);
    withOptions[6] = 60;
    withOptions[5] = static_cast<std::uint8_t>(withOptions[5] + 8);
    withOptions.insert(withOptions.end(), {17, 0, 1, 4, 0, 0, 0, 0});  // next: UDP; PadN
    withOptions.insert(withOptions.end(), plain.begin() + 40, plain.end());
    const auto info = tun::inspect(withOptions);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->transport, 48u);
    EXPECT_EQ(info->dst.port, 7007);
    auto fragment = withOptions;
    fragment[6] = 44;
    EXPECT_FALSE(tun::inspect(fragment));
    EXPECT_FALSE(tun::inspect(std::span(plain.data(), 44)));  // shorter than its payload length
}

TEST(DnsMessage, QueryAnswerRoundTrip) {
    // The name goes in with capitals and is expected back in lower case from both parsers, so
    // names that differ only in case compare equal later on.
    const auto query = dns::buildQuery("Origin.Test", dns::kTypeA, 0x1234);
    const auto q = dns::parseQuery(query);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->id, 0x1234);
    EXPECT_EQ(q->name, "origin.test");
    EXPECT_EQ(q->type, dns::kTypeA);

    // The answer is built from the query's own bytes, which is how it comes to carry the same id
    // and name. The last argument is the TTL that comes back as minTtl.
    const auto answer = dns::buildAnswer(query, {ip::make_address("198.18.0.9")}, 1);
    EXPECT_FALSE(dns::parseQuery(answer)) << "a reply is not a query";
    const auto r = dns::parseReply(answer);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, 0x1234);
    EXPECT_EQ(r->name, "origin.test");
    EXPECT_EQ(r->rcode, 0);
    ASSERT_EQ(r->addresses.size(), 1u);
    EXPECT_EQ(r->addresses[0], ip::make_address("198.18.0.9"));
    EXPECT_EQ(r->minTtl, 1u);

    // A failure is still a well-formed reply: the parser returns a value and the error shows in
    // rcode, with an empty address list.
    const auto fail = dns::parseReply(dns::buildFailure(query, dns::kRcodeServFail));
    ASSERT_TRUE(fail);
    EXPECT_EQ(fail->rcode, dns::kRcodeServFail);
    EXPECT_TRUE(fail->addresses.empty());

    // Three bytes cannot hold the 12-byte DNS header. The parser returns nothing, and buildAnswer
    // returns an empty message that callers can test for.
    const std::vector<std::uint8_t> garbage = {1, 2, 3};
    EXPECT_FALSE(dns::parseQuery(garbage));
    EXPECT_TRUE(dns::buildAnswer(garbage, {}, 1).empty());
}

TEST(FakeIpPool, StableAddressesReservedSkippedOldestRecycled) {
    // A /29: six usable addresses, two of them reserved.
    dns::FakeIpPool pool(ip::make_network_v4("10.99.0.0/29"),
                         {ip::make_address_v4("10.99.0.1"), ip::make_address_v4("10.99.0.2")});
    // The block runs from .0 to .7. Without its first and last address and the two reserved ones,
    // .3 to .6 are left, so the pool holds four names at a time.
    const auto a = pool.addressFor("a.test");
    EXPECT_EQ(a, ip::make_address_v4("10.99.0.3"));
    // Asking again must give the same address, since a client may still be using the earlier
    // answer.
    EXPECT_EQ(pool.addressFor("a.test"), a);
    EXPECT_EQ(pool.hostFor(a), "a.test");
    EXPECT_EQ(pool.addressFor("b.test"), ip::make_address_v4("10.99.0.4"));
    // These two take .5 and .6, the last free addresses.
    pool.addressFor("c.test");
    pool.addressFor("d.test");
    // The range is used up: the next name takes the oldest name's address.
    const auto e = pool.addressFor("e.test");
    EXPECT_EQ(e, a);
    // The reverse mapping has to move together with the address, or traffic to it would be taken
    // for a.test.
    EXPECT_EQ(pool.hostFor(e), "e.test");
    // a.test lost its address to e.test and now needs another one, which means recycling again.
    // Getting .3 back would take it from the newest name.
    EXPECT_NE(pool.addressFor("a.test"), a);
    // contains() goes by the range alone: .7 counts although it is not a usable host address, and
    // .8 is the first address past the /29.
    EXPECT_TRUE(pool.contains(ip::make_address_v4("10.99.0.7")));
    EXPECT_FALSE(pool.contains(ip::make_address_v4("10.99.0.8")));
    // Inside the range but reserved, so no name ever belongs to it.
    EXPECT_FALSE(pool.hostFor(ip::make_address_v4("10.99.0.2")));
}

// A plain pattern matches only itself, "*." stands for exactly one label, and "+." matches the
// domain itself and names at any depth below it.
TEST(DnsPatterns, ExactOneLabelAndAnyDepth) {
    EXPECT_TRUE(dns::matchesPattern("lan.test", "lan.test"));
    EXPECT_FALSE(dns::matchesPattern("lan.test", "a.lan.test"));
    EXPECT_TRUE(dns::matchesPattern("*.lan", "printer.lan"));
    EXPECT_FALSE(dns::matchesPattern("*.lan", "a.printer.lan"));
    EXPECT_FALSE(dns::matchesPattern("*.lan", "lan"));
    EXPECT_TRUE(dns::matchesPattern("+.example.com", "example.com"));
    EXPECT_TRUE(dns::matchesPattern("+.example.com", "a.b.example.com"));
    // A bare suffix comparison would accept this name. The match has to begin at a label boundary.
    EXPECT_FALSE(dns::matchesPattern("+.example.com", "badexample.com"));
}

TEST(TunSettings, DefaultsWhenAbsent) {
    std::vector<std::string> warnings;
    // A default-constructed node is null and stands for a section the configuration does not have.
    // That is normal, so it gives the defaults and no warning.
    const TunSettings t = parseTunSection(YAML::Node(), warnings);
    EXPECT_FALSE(t.enable);
    EXPECT_TRUE(t.autoRoute);
    EXPECT_TRUE(t.autoDetectInterface);
    EXPECT_EQ(t.stack, "system");
    ASSERT_EQ(t.dnsHijack.size(), 1u);
    EXPECT_TRUE(t.dnsHijack[0].anyAddress);
    EXPECT_EQ(t.dnsHijack[0].port, 53);
    const DnsSettings d = parseDnsSection(YAML::Node(), warnings);
    EXPECT_FALSE(d.enable);
    EXPECT_EQ(d.fakeIpRange, ip::make_network_v4("198.18.0.1/16"));
    EXPECT_TRUE(warnings.empty());
}

TEST(TunSettings, ReadsSectionsAndWarnsAboutBadValues) {
    std::vector<std::string> warnings;
    const YAML::Node root = YAML::Load(
        "tun: {enable: true, stack: gvisor, auto-route: false, mtu: 1500, device: 'bad name;',"
        " strict-route: true, route-address: [10.0.0.0/8, 'fd00::/8', bad],"
        " route-exclude-address: [192.168.1.7], iproute2-table-index: 254,"
        " iproute2-rule-index: 8000,"
        " dns-hijack: ['udp://10.0.0.1:5353', 'tcp://any:53', 'any:53', '[fd00::1]:53', 'x://y']}\n"
        "dns: {enable: true, listen: '127.0.0.1:1053', enhanced-mode: fake-ip, ipv6: true,"
        " fake-ip-range: 10.50.0.1/16, fake-ip-filter: ['*.lan'],"
        " nameserver: ['10.0.0.53', 'udp://10.0.0.54:5353', 'tls://1.1.1.1', 'https://x/dns',"
        " 'tcp://[fd00::53]', 'quic://q'],"
        " fallback: ['https://dns.example'],"
        " fallback-filter: {geoip: true, geoip-code: US, ipcidr: [240.0.0.0/4]},"
        " default-nameserver: [10.0.0.1, dns.example]}\n");
    const TunSettings t = parseTunSection(root["tun"], warnings);
    EXPECT_EQ(t.enable, true);
    EXPECT_EQ(t.stack, "system");
    EXPECT_FALSE(t.autoRoute);
    EXPECT_TRUE(t.strictRoute);
    EXPECT_EQ(t.mtu, 1500);
    EXPECT_EQ(t.device, "orvane-tun");
    EXPECT_EQ(t.tableIndex, 2022);  // 254 is the main table
    EXPECT_EQ(t.ruleIndex, 8000);
    ASSERT_EQ(t.routeAddress.size(), 2u);
    EXPECT_EQ(t.routeAddress[1], (IpPrefix{ip::make_address("fd00::"), 8}));
    ASSERT_EQ(t.routeExcludeAddress.size(), 1u);
    EXPECT_EQ(t.routeExcludeAddress[0], (IpPrefix{ip::make_address("192.168.1.7"), 32}));
    EXPECT_TRUE(t.routeExcludeAddress[0].contains(ip::make_address("192.168.1.7")));
    ASSERT_EQ(t.dnsHijack.size(), 4u);
    EXPECT_FALSE(t.dnsHijack[0].anyAddress);
    EXPECT_EQ(t.dnsHijack[0].address, ip::make_address("10.0.0.1"));
    EXPECT_EQ(t.dnsHijack[0].port, 5353);
    EXPECT_TRUE(t.dnsHijack[0].udp);
    EXPECT_FALSE(t.dnsHijack[0].tcp);
    EXPECT_TRUE(t.dnsHijack[1].anyAddress);
    EXPECT_FALSE(t.dnsHijack[1].udp);
    EXPECT_TRUE(t.dnsHijack[1].tcp);
    EXPECT_TRUE(t.dnsHijack[2].udp && t.dnsHijack[2].tcp);
    EXPECT_EQ(t.dnsHijack[3].address, ip::make_address("fd00::1"));
    const DnsSettings d = parseDnsSection(root["dns"], warnings);
    EXPECT_TRUE(d.enable);
    EXPECT_EQ(d.mode, DnsMode::FakeIp);
    EXPECT_EQ(d.ipv6, true);
    EXPECT_EQ(d.listen, "127.0.0.1:1053");
    EXPECT_EQ(d.fakeIpRange, ip::make_network_v4("10.50.0.1/16"));
    EXPECT_EQ(d.fakeIpFilter, std::vector<std::string>{"*.lan"});
    using T = DnsUpstream::Transport;
    ASSERT_EQ(d.nameserver.size(), 5u);
    EXPECT_EQ(d.nameserver[1], (DnsUpstream{"10.0.0.54", 5353, T::Udp, {}}));
    EXPECT_EQ(d.nameserver[2], (DnsUpstream{"1.1.1.1", 853, T::Tls, {}}));
    EXPECT_EQ(d.nameserver[3], (DnsUpstream{"x", 443, T::Https, "/dns"}));
    EXPECT_EQ(d.nameserver[4], (DnsUpstream{"fd00::53", 53, T::Tcp, {}}));
    ASSERT_EQ(d.fallback.size(), 1u);
    EXPECT_EQ(d.fallback[0], (DnsUpstream{"dns.example", 443, T::Https, "/dns-query"}));
    EXPECT_EQ(d.fallbackFilter.geoipCode, "US");
    ASSERT_EQ(d.fallbackFilter.ipcidr.size(), 1u);
    ASSERT_EQ(d.defaultNameserver.size(), 1u);
    // stack, device, the bad route, the table, the unknown hijack scheme, quic:// and the
    // default server given by name.
    EXPECT_EQ(warnings.size(), 7u) << ::testing::PrintToString(warnings);
}

using testsupport::LoopbackUpstream;
using testsupport::runOn;

TEST(DnsResolver, FakeIpAnswersLocallyFilteredNamesGoUpstream) {
    LoopbackUpstream upstream;
    DnsSettings settings;
    settings.enable = true;
    settings.mode = DnsMode::FakeIp;
    settings.fakeIpFilter = {"+.real.test"};
    settings.nameserver = {upstream.address()};
    // The last argument lists addresses the pool must not hand out. This one would otherwise be
    // the first usable address of the default range.
    dns::DnsResolver resolver(settings, {}, {ip::make_address_v4("198.18.0.1")});
    boost::asio::io_context ioc;

    const auto fake =
        dns::parseReply(runOn(ioc, resolver.answer(dns::buildQuery("app.test", dns::kTypeA, 7))));
    ASSERT_TRUE(fake);
    ASSERT_EQ(fake->addresses.size(), 1u);
    const auto address = fake->addresses[0].to_v4();
    EXPECT_TRUE(resolver.isFake(address));
    EXPECT_EQ(resolver.hostOf(address), "app.test");
    EXPECT_NE(address, ip::make_address_v4("198.18.0.1")) << "a reserved address was handed out";
    // A fake name has no IPv6 address to offer. The empty reply also keeps the question from going
    // upstream, as the query count below shows.
    const auto none = dns::parseReply(
        runOn(ioc, resolver.answer(dns::buildQuery("app.test", dns::kTypeAAAA, 8))));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->addresses.empty());
    EXPECT_EQ(upstream.queries, 0);

    const auto real = dns::parseReply(
        runOn(ioc, resolver.answer(dns::buildQuery("www.real.test", dns::kTypeA, 9))));
    ASSERT_TRUE(real);
    // The reply must carry the client's id, whatever id was used towards the upstream.
    EXPECT_EQ(real->id, 9);
    ASSERT_EQ(real->addresses.size(), 1u);
    EXPECT_EQ(real->addresses[0], ip::make_address("10.1.2.3"));
    EXPECT_EQ(upstream.queries, 1);

    // The core's own look-ups get real addresses, never fake ones.
    boost::system::error_code ec;
    // app.test already has a fake address from the first query. A look-up that returned it would
    // make the core connect to an address that exists only inside its own pool.
    const auto own = runOn(ioc, resolver.lookup("app.test", ec));
    EXPECT_FALSE(ec);
    EXPECT_EQ(own, std::vector<ip::address>{ip::make_address("10.1.2.3")});
}

TEST(DnsResolver, RedirHostRemembersWhichNameAnAddressCameFrom) {
    LoopbackUpstream upstream;
    DnsSettings settings;
    settings.enable = true;
    settings.mode = DnsMode::RedirHost;
    settings.nameserver = {upstream.address()};
    dns::DnsResolver resolver(settings, {}, {});
    boost::asio::io_context ioc;
    const auto reply =
        dns::parseReply(runOn(ioc, resolver.answer(dns::buildQuery("shop.test", dns::kTypeA, 3))));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->addresses, std::vector<ip::address>{ip::make_address("10.1.2.3")});
    // The client connects to the address alone, so the resolver has to remember from its own
    // answer which name it stood for.
    EXPECT_EQ(resolver.hostOf(ip::make_address_v4("10.1.2.3")), "shop.test");
    EXPECT_FALSE(resolver.isFake(ip::make_address_v4("10.1.2.3")));
}

TEST(DnsResolver, SilentUpstreamGivesServfail) {
    boost::asio::io_context ioc;
    // A bound socket that never answers.
    ip::udp::socket silent(ioc, ip::udp::endpoint(ip::make_address_v4("127.0.0.1"), 0));
    DnsSettings settings;
    settings.nameserver = {
        {"127.0.0.1", silent.local_endpoint().port(), DnsUpstream::Transport::Udp, {}}};
    dns::DnsResolver resolver(settings, {}, {});
    resolver.timeout = std::chrono::milliseconds(200);
    const auto reply =
        dns::parseReply(runOn(ioc, resolver.answer(dns::buildQuery("x.test", dns::kTypeA, 5))));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rcode, dns::kRcodeServFail);
}
