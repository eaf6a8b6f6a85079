// Relay groups and dialer-proxy through the whole core against Debian's servers: a relay of a
// SOCKS5 hop (danted) and a VMess hop (v2ray) carries a page and datagrams, its connection
// record lists both hops, and it stops working when its first hop goes away (while the VMess
// proxy alone still works); a proxy with a dialer-proxy goes the same way; profiles whose
// dialers are unknown or lead back to themselves are refused.
#include "core_under_test.h"
#include "socks_udp_client.h"

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

using namespace testpeers;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// The client id goes into the v2ray inbound and into both vmess proxies; the server turns away a
// client whose id differs.
constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// A fixture with its own core, a danted and a v2ray per test. Tests may stop a server by resetting
// its process, which is why the servers are not shared between them.
class RelayThroughCore : public OriginSuite<> {
protected:
    void SetUp() override {
        ASSERT_TRUE(origin().ok());
        for (const char* program : {"v2ray", "danted"})
            if (!haveProgram(program))
                GTEST_SKIP() << program << " is not installed";
        ASSERT_FALSE(core_.startError()) << *core_.startError();
        socks_ = startDanted("");
        V2rayInbound in;
        in.secret = kUuid;
        vmess_ = startV2ray(in);
        ASSERT_TRUE(socks_.ok && vmess_.ok) << socks_.log() << vmess_.log();
    }

    // 'vm' and 'vm via socks' lead to the same v2ray server; the second reaches it through the
    // proxy named in dialer-proxy. That lets a test stop danted and tell the two routes apart.
    std::string proxies() const {
        return "proxies:\n  - {name: socks, type: socks5, server: 127.0.0.1, port: " +
               std::to_string(socks_.port) +
               ", udp: true}\n  - {name: vm, type: vmess, server: 127.0.0.1, port: " +
               std::to_string(vmess_.port) + ", uuid: " + kUuid +
               ", cipher: auto, udp: true}\n  - {name: vm via socks, type: vmess, server: "
               "127.0.0.1, port: " +
               std::to_string(vmess_.port) + ", uuid: " + kUuid +
               ", udp: true, dialer-proxy: socks}\n";
    }

    // Sends all traffic to `target`, which may be a group from `groups` or, with `groups` empty, a
    // proxy by its own name. Returns the load error, empty on success.
    std::optional<std::string> loadRouted(const std::string& groups, const std::string& target) {
        return core_.load(proxies() + groups + "rules:\n  - MATCH," + target + "\n");
    }

    // A SOCKS5 CONNECT through the mixed port to the origin, left open; `refused` gets whether
    // the core answered with a failure (otherwise a failure fails the test).
    asio::ip::tcp::socket openTunnel(bool* refused = nullptr) {
        // The socket is tied to the fixture's io_, which is never run: the calls here are blocking
        // ones. Being a member, io_ outlives the sockets that the test bodies hold.
        asio::ip::tcp::socket s(io_);
        s.connect({asio::ip::make_address("127.0.0.1"), core_.port()});
        // SOCKS version 5, offering one method, 0 for no authentication. The answer is two bytes.
        const std::uint8_t hello[] = {5, 1, 0};
        asio::write(s, asio::buffer(hello));
        std::uint8_t reply[10];
        asio::read(s, asio::buffer(reply, 2));
        const std::uint16_t p = origin().httpPort();
        // Version 5, command 1 (connect), a reserved 0, address type 1 (IPv4), the four address
        // bytes and the port with its high byte first: port 8080 is 0x1F90 and goes out as 0x1F,
        // 0x90.
        const std::uint8_t req[] = {5,
                                    1,
                                    0,
                                    1,
                                    127,
                                    0,
                                    0,
                                    1,
                                    static_cast<std::uint8_t>(p >> 8),
                                    static_cast<std::uint8_t>(p & 0xFF)};
        asio::write(s, asio::buffer(req));
        boost::system::error_code ec;
        asio::read(s, asio::buffer(reply, 10), ec);
        // Byte 1 is the status, 0 for success. The error has to be tested first: if the core
        // closes without answering, reply[1] still holds the 0 from the greeting and would pass
        // for success.
        if (refused)
            *refused = ec || reply[1] != 0;
        else
            EXPECT_TRUE(!ec && reply[1] == 0) << "the core refused the tunnel";
        return s;
    }

    // The page through an open tunnel; its SHA-256 or what went wrong.
    std::string fetchOver(asio::ip::tcp::socket& s) {
        // HTTP/1.0 without keep-alive makes the origin close after the page, and that close is
        // what ends the read loop.
        const std::string get = "GET /big.bin HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        boost::system::error_code ec;
        asio::write(s, asio::buffer(get), ec);
        std::string all;
        char buf[65536];
        for (;;) {
            const std::size_t n = s.read_some(asio::buffer(buf), ec);
            // Appended before the error is looked at, so bytes that came with the last read are
            // kept; on a plain end of stream n is 0.
            all.append(buf, n);
            if (ec)
                break;
        }
        const auto end = all.find("\r\n\r\n");
        if (end == std::string::npos)
            return "no answer: " + ec.message();
        const std::string body = all.substr(end + 4);
        // A body of the wrong length is reported by its size, which can't be equal to a hash and
        // tells more in a failed comparison than a second hash would.
        return body.size() == origin().bigSize() ? sha256Hex(body)
                                                 : "size " + std::to_string(body.size());
    }

    // Polls for up to 100 times 20 ms, about 2 seconds, and returns the chain of the first
    // connection to the origin's HTTP port. Connections are told apart by nothing else, so a test
    // must not have an older tunnel still listed when it calls this. An empty list means none
    // turned up.
    std::vector<std::string> chainsOfOpenTunnel() {
        for (int i = 0; i < 100; ++i) {
            for (const auto& c : core_.engine().connections().connections)
                if (c.metadata.destination.port == origin().httpPort())
                    return c.chains;
            std::this_thread::sleep_for(20ms);
        }
        return {};
    }

    CoreUnderTest core_;
    Server socks_;
    Server vmess_;
    asio::io_context io_;
};

}  // namespace

TEST_F(RelayThroughCore, ATwoHopRelayCarriesThePageAndListsEveryHop) {
    ASSERT_FALSE(loadRouted("proxy-groups:\n  - {name: Chain, type: relay, proxies: [socks, vm]}\n",
                            "Chain"));
    const auto info = core_.engine().proxy("Chain");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->type, "Relay");
    EXPECT_EQ(info->all, (std::vector<std::string>{"socks", "vm"}));
    // The relay reports UDP here with both of its hops set to `udp: true`.
    EXPECT_TRUE(info->udp);

    auto tunnel = openTunnel();
    // The chain is listed from the far end back: the last hop, then the hop that carries it, then
    // the group the rule named.
    EXPECT_EQ(chainsOfOpenTunnel(), (std::vector<std::string>{"vm", "socks", "Chain"}));
    EXPECT_EQ(fetchOver(tunnel), origin().bigSha());

    // Datagrams take another path than the tunnel, so the TCP result above doesn't cover them.
    udptest::SocksUdpClient client(core_.port());
    ASSERT_TRUE(client.ok());
    const auto reply = client.echo(udptest::loopback(origin().udpPort()), "through two hops", 5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, "through two hops");

    // Without its first hop the relay carries nothing, though its last hop alone still works.
    socks_.process.reset();
    // The tunnel is expected to fail now, so the flag is passed to receive the outcome; without it
    // openTunnel would fail the test.
    bool refused = false;
    auto broken = openTunnel(&refused);
    EXPECT_TRUE(refused);
    // A new profile without groups sends traffic straight to 'vm'. The page arriving shows that
    // v2ray is still up, so the refusal above came from the missing first hop.
    ASSERT_FALSE(loadRouted("", "vm"));
    auto direct = openTunnel();
    EXPECT_EQ(fetchOver(direct), origin().bigSha());
}

TEST_F(RelayThroughCore, GroupsInARelayTakeTheirPickAndDirectDropsOut) {
    ASSERT_FALSE(
        loadRouted("proxy-groups:\n"
                   "  - {name: First, type: select, proxies: [socks, DIRECT]}\n"
                   "  - {name: Chain, type: relay, proxies: [DIRECT, First, vm]}\n",
                   "Chain"));
    // First starts on its first member, socks. The DIRECT at the head of the relay adds no hop, so
    // the chain equals that of a plain socks and vm relay.
    auto tunnel = openTunnel();
    EXPECT_EQ(chainsOfOpenTunnel(), (std::vector<std::string>{"vm", "socks", "Chain"}));
    EXPECT_EQ(fetchOver(tunnel), origin().bigSha());
    tunnel.close();
    ASSERT_EQ(core_.engine().selectProxy("First", "DIRECT"), clash::SelectResult::Ok);
    // Waits for the closed tunnel to leave the connection list. Otherwise chainsOfOpenTunnel could
    // find the old record and report socks as still in the chain.
    for (int i = 0; i < 100 && !core_.engine().connections().connections.empty(); ++i)
        std::this_thread::sleep_for(20ms);
    auto straight = openTunnel();
    // With First on DIRECT, that place in the relay drops out as well and vm is the one hop left.
    EXPECT_EQ(chainsOfOpenTunnel(), (std::vector<std::string>{"vm", "Chain"}));
    EXPECT_EQ(fetchOver(straight), origin().bigSha());
}

TEST_F(RelayThroughCore, ADialerProxyCarriesTheConnectionToItsServer) {
    ASSERT_FALSE(loadRouted("", "vm via socks"));
    auto tunnel = openTunnel();
    // No group is involved: the proxy comes first and its dialer after it, in the same
    // far-end-first order as a relay.
    EXPECT_EQ(chainsOfOpenTunnel(), (std::vector<std::string>{"vm via socks", "socks"}));
    EXPECT_EQ(fetchOver(tunnel), origin().bigSha());
    socks_.process.reset();
    bool refused = false;
    auto broken = openTunnel(&refused);
    EXPECT_TRUE(refused);
}

TEST_F(RelayThroughCore, DialersThatAreUnknownOrLeadBackRefuseTheProfile) {
    // Left without its closing brace, so that each row can add its own dialer-proxy. Port 1 is
    // never dialled, because these profiles are refused while loading.
    const std::string base = "  - {name: a, type: socks5, server: 127.0.0.1, port: 1";
    const struct {
        std::string profile;
        const char* message;
    } rows[] = {
        {"proxies:\n" + base + ", dialer-proxy: nowhere}\n",
         "proxy 'a': dialer-proxy 'nowhere' is unknown"},
        {"proxies:\n" + base + ", dialer-proxy: a}\n", "proxy 'a': dialer-proxy 'a' leads back"},
        {"proxies:\n" + base +
             ", dialer-proxy: G}\nproxy-groups:\n  - {name: G, type: select, "
             "proxies: [DIRECT, a]}\n",
         "proxy 'a': dialer-proxy 'G' leads back"},
        {"proxies:\n" + base +
             ", dialer-proxy: b}\n  - {name: b, type: socks5, server: x, port: "
             "1, dialer-proxy: R}\nproxy-groups:\n  - {name: R, type: relay, "
             "proxies: [a]}\n",
         "dialer-proxy 'b' leads back"},
        {"proxy-groups:\n  - {name: R, type: relay, proxies: [R2]}\n  - {name: R2, type: relay, "
         "proxies: [R]}\n",
         "loop"},
    };
    // The rule goes to DIRECT, which is valid in itself, so a refusal has to come from the proxies
    // or groups. Messages are matched as substrings. In the fourth row the circle runs from a to
    // b, from b to the relay R and from R back to a; in the last one two relays contain each
    // other.
    for (const auto& row : rows) {
        const auto err = core_.load(row.profile + "rules:\n  - MATCH,DIRECT\n");
        ASSERT_TRUE(err) << row.profile;
        EXPECT_NE(err->find(row.message), std::string::npos) << *err;
    }
}
