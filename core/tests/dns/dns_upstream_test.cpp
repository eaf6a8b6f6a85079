// The core's DNS client against Debian's unbound on loopback, serving plain DNS, DNS over TLS
// and DNS over HTTPS (HTTP/2) with a certificate for "dns.test" from a certificate authority
// the test makes and trusts (SSL_CERT_FILE): answers over every transport, a server whose
// certificate names another host refused, answers cached with their TTL counted down, and
// the fallback servers asked when the filter distrusts the main servers' answer.
#include "dns/dns_cache.h"
#include "dns/dns_message.h"
#include "dns/dns_resolver.h"
#include "loopback_upstream.h"
#include "unbound_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace clash;
namespace ip = boost::asio::ip;
namespace fs = std::filesystem;
using T = DnsUpstream::Transport;

namespace {

using testsupport::runOn;
using CountingUpstream = testsupport::LoopbackUpstream;

class Unbound : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("orvane-dns-test-" + std::to_string(::getpid()));
        testsupport::UnboundServer::Options o;
        o.plain = o.tls = o.https = 0;
        o.localData = {"dns.test. 300 IN A 127.0.0.1", "wrong.test. 300 IN A 127.0.0.1",
                       "origin.test. 300 IN A 10.214.0.1", "abroad.test. 300 IN A 8.8.8.8"};
        server_ = std::make_unique<testsupport::UnboundServer>();
        skip_ = server_->start(dir_, o);
        plain_ = server_->plainPort();
        tls_ = server_->tlsPort();
        https_ = server_->httpsPort();
        // Read by the TLS contexts the DNS client makes, which are made after this.
        ::setenv("SSL_CERT_FILE", server_->caFile().c_str(), 1);
    }
    static void TearDownTestSuite() {
        server_.reset();
        std::error_code ec;
        if (!dir_.empty())
            fs::remove_all(dir_, ec);
    }
    void SetUp() override {
        if (!skip_.empty())
            GTEST_SKIP() << skip_;
    }

    // A resolver that asks `server` (a name resolved by unbound's plain port).
    static DnsSettings settingsFor(DnsUpstream server) {
        DnsSettings s;
        s.enable = true;
        s.nameserver = {std::move(server)};
        s.defaultNameserver = {{"127.0.0.1", plain_, T::Udp, {}}};
        return s;
    }

    static std::vector<ip::address> resolve(const DnsSettings& settings, const std::string& name,
                                            boost::system::error_code& ec) {
        boost::asio::io_context ioc;
        dns::DnsResolver resolver(settings, {}, {});
        resolver.timeout = std::chrono::seconds(5);
        return runOn(ioc, resolver.lookup(name, ec));
    }

    static inline std::string skip_;
    static inline fs::path dir_;
    static inline std::unique_ptr<testsupport::UnboundServer> server_;
    static inline std::uint16_t plain_ = 0, tls_ = 0, https_ = 0;
};

TEST_F(Unbound, EveryTransportGetsTheAnswer) {
    const struct {
        const char* name;
        DnsUpstream server;
    } cases[] = {
        {"udp", {"127.0.0.1", plain_, T::Udp, {}}},
        {"tcp", {"127.0.0.1", plain_, T::Tcp, {}}},
        {"tls by name", {"dns.test", tls_, T::Tls, {}}},
        {"tls by address", {"127.0.0.1", tls_, T::Tls, {}}},
        {"https", {"dns.test", https_, T::Https, "/dns-query"}},
    };
    for (const auto& c : cases) {
        boost::system::error_code ec;
        const auto addresses = resolve(settingsFor(c.server), "origin.test", ec);
        EXPECT_FALSE(ec) << c.name << ": " << ec.message();
        EXPECT_EQ(addresses, std::vector<ip::address>{ip::make_address("10.214.0.1")}) << c.name;
    }
}

TEST_F(Unbound, ACertificateForAnotherNameIsRefused) {
    // wrong.test is the same server, whose certificate names dns.test.
    for (const auto& server : {DnsUpstream{"wrong.test", tls_, T::Tls, {}},
                               DnsUpstream{"wrong.test", https_, T::Https, "/dns-query"}}) {
        boost::system::error_code ec;
        const auto addresses = resolve(settingsFor(server), "origin.test", ec);
        EXPECT_TRUE(ec) << server.port;
        EXPECT_TRUE(addresses.empty());
    }
}

TEST_F(Unbound, DistrustedAnswersAreAskedAgainOfTheFallback) {
    CountingUpstream fallback;
    DnsSettings s = settingsFor({"127.0.0.1", plain_, T::Udp, {}});
    s.fallback = {fallback.address()};
    s.fallbackFilter.geoip = false;
    s.fallbackFilter.ipcidr = {IpPrefix{ip::make_address("8.8.8.0"), 24}};
    s.fallbackFilter.domain = {"+.direct.test"};
    boost::system::error_code ec;
    // A trusted answer stays.
    EXPECT_EQ(resolve(s, "origin.test", ec),
              std::vector<ip::address>{ip::make_address("10.214.0.1")});
    EXPECT_EQ(fallback.queries, 0);
    // An answer in a distrusted network: the fallback's answer is used.
    EXPECT_EQ(resolve(s, "abroad.test", ec),
              std::vector<ip::address>{ip::make_address("10.1.2.3")});
    EXPECT_EQ(fallback.queries, 1);
    // A name the filter names goes to the fallback at once.
    EXPECT_EQ(resolve(s, "www.direct.test", ec),
              std::vector<ip::address>{ip::make_address("10.1.2.3")});
    EXPECT_EQ(fallback.queries, 2);
}

TEST(DnsResolverCache, ARepeatedQuestionIsAnsweredWithoutTheUpstream) {
    CountingUpstream upstream;
    DnsSettings s;
    s.enable = true;
    s.nameserver = {upstream.address()};
    boost::asio::io_context ioc;
    dns::DnsResolver resolver(s, {}, {});
    for (std::uint16_t id : {7, 8}) {
        const auto reply = dns::parseReply(
            runOn(ioc, resolver.answer(dns::buildQuery("shop.test", dns::kTypeA, id))));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->id, id) << "the cached answer carries the asker's id";
        EXPECT_EQ(reply->addresses, std::vector<ip::address>{ip::make_address("10.1.2.3")});
    }
    EXPECT_EQ(upstream.queries, 1);
}

TEST(DnsCache, KeepsAnswersForTheirTtlCountedDown) {
    auto now = std::chrono::steady_clock::time_point{};
    dns::DnsCache cache(8, [&] { return now; });
    const auto query = dns::buildQuery("shop.test", dns::kTypeA, 1);
    cache.store(query, dns::buildAnswer(query, {ip::make_address("10.1.2.3")}, 60));
    now += std::chrono::seconds(10);
    const auto again = dns::buildQuery("shop.test", dns::kTypeA, 2);
    const auto hit = cache.lookup(again);
    ASSERT_TRUE(hit);
    const auto reply = dns::parseReply(*hit);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->id, 2);
    EXPECT_EQ(reply->minTtl, 50u);
    now += std::chrono::seconds(50);
    EXPECT_FALSE(cache.lookup(again)) << "expired with its TTL";
    // Failures are not kept; an empty answer is, briefly.
    cache.store(query, dns::buildFailure(query, dns::kRcodeServFail));
    EXPECT_FALSE(cache.lookup(again));
    cache.store(query, dns::buildAnswer(query, {}, 60));
    EXPECT_TRUE(cache.lookup(again));
    now += std::chrono::seconds(dns::DnsCache::kNegativeTtl);
    EXPECT_FALSE(cache.lookup(again));
}

}  // namespace
