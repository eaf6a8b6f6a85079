/*
 * Takes over IP traffic through a TUN device and feeds it to the tunnel. packetLoop reads packets:
 * a TCP packet is readdressed and written back into the device, so that the kernel delivers it to
 * an ordinary listener, whose acceptLoop starts a session that looks up the original destination
 * in the NAT table and relays. UDP packets go to one relay per flow, and hijacked DNS queries are
 * answered by the resolver. TunState holds what the coroutines share: device and UDP flows belong
 * to its strand, the NAT table and session list to mutexes. startTun sets everything up before
 * traffic flows; TunInbound::stop undoes it.
 */
#include "inbound/tun_inbound.h"

#include "common/resolve_hook.h"
#include "dns/dns_resolver.h"
#include "dns/dns_server.h"
#include "dns/dns_stream.h"
#include "inbound/tun_packet.h"
#include "os/file_limit.h"
#include "os/socket_protect.h"
#include "os/tun_device.h"
#include "os/tun_routes.h"
#include "outbound/tcp_stream.h"
#include "tunnel/udp_relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <unordered_map>

namespace clash {

using asio::ip::tcp;
using tun::Endpoint;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

// Awaited operations return their error in a tuple instead of throwing, so the loops can inspect
// it and carry on.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr int kBurst = 64;                  // packets handled before other work on the strand runs
constexpr std::uint32_t kNatAddresses = 8;  // peer addresses the listener sees; each has 64k ports
// Ports below this are not given to NAT peers, and natId rejects them.
constexpr std::uint32_t kNatFirstPort = 1024;
constexpr auto kNatLinger = std::chrono::seconds(30);  // after a session ends: its last FIN/ACKs
constexpr auto kNatIdle = std::chrono::minutes(10);    // an entry nothing moved through
// At this limit a new flow pushes out the one idle the longest.
constexpr std::size_t kMaxUdpFlows = 1024;
// Timeouts are checked only this often, so an entry can outlive its limit by about five seconds.
constexpr auto kSweep = std::chrono::seconds(5);

// Direction matters: A to B and B to A are different keys. Keys are built as the client sees them,
// source first, before any rewriting.
struct FlowKey {
    Endpoint src;
    Endpoint dst;
    bool operator==(const FlowKey&) const = default;
};
struct FlowKeyHash {
    std::size_t operator()(const FlowKey& k) const noexcept {
        const tun::EndpointHash h;
        // Multiplying one side keeps the two directions of a pair from hashing alike, as a plain
        // xor would make them.
        return h(k.src) * 31 ^ h(k.dst);
    }
};

// One TCP connection through the device. closedAt means something only once closed is set; until
// then lastSeen alone decides the entry's age.
struct NatEntry {
    FlowKey flow;  // client -> original destination
    SteadyTime lastSeen;
    SteadyTime closedAt;
    bool closed = false;
};

// One client address and port talking to one destination. Datagrams in either direction refresh
// lastSeen.
struct UdpFlow {
    std::shared_ptr<UdpRelay> relay;
    SteadyTime lastSeen;
};

// The system's name servers, for hijacked queries when the profile names none. Loopback servers
// are skipped: a local resolver would send its own queries into the device and back to us.
std::vector<DnsUpstream> systemNameservers() {
    std::vector<DnsUpstream> out;
    // If the file can't be opened, the first getline fails and the list comes back empty.
    std::ifstream in("/etc/resolv.conf");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string key, value;
        // Lines with fewer than two words and lines with another first word are skipped, which
        // covers blank lines, comments and options.
        if (!(f >> key >> value) || key != "nameserver")
            continue;
        boost::system::error_code ec;
        const auto a = asio::ip::make_address(value, ec);
        if (!ec && !a.is_loopback())
            out.push_back(DnsUpstream{value, 53, DnsUpstream::Transport::Udp, {}});
    }
    return out;
}

// The routing rules and routes for the settings: everything into the device unless the profile
// names what, minus what it excludes.
os::RoutingPlan routingPlan(const TunStartParams& params, const std::string& device, bool ipv6) {
    os::RoutingPlan plan;
    plan.device = device;
    plan.table = static_cast<std::uint32_t>(params.tun.tableIndex);
    plan.priority = static_cast<std::uint32_t>(params.tun.ruleIndex);
    plan.mark = os::kOwnRoutingMark;
    plan.strict = params.tun.strictRoute;
    plan.ipv6 = ipv6;
    for (const IpPrefix& p : params.tun.routeAddress)
        plan.include.push_back({p.network, p.prefixLength});
    for (const IpPrefix& p : params.tun.routeExcludeAddress)
        plan.exclude.push_back({p.network, p.prefixLength});
    for (const DnsHijack& h : params.tun.dnsHijack) {
        // Without an address the capture applies to the port on any destination.
        os::CapturedPort c{h.udp, h.tcp, h.port, std::nullopt};
        if (!h.anyAddress)
            c.address = h.address;
        plan.capture.push_back(c);
    }
    return plan;
}

}  // namespace

// Shared by the loops, sessions and posted handlers, which hold it by shared_ptr so that it
// outlives the TunInbound that owns the service. Member order matters: strand must be declared
// before sweeper and acceptor before acceptor6, because the constructor builds the later ones from
// the earlier.
struct TunState : std::enable_shared_from_this<TunState> {
    TunState(asio::io_context& io, Tunnel& t, TunSettings settings,
             std::function<void(LogLevel, std::string)> logger)
        : ioc(io),
          tunnel(t),
          tun(std::move(settings)),
          log(std::move(logger)),
          strand(asio::make_strand(io)),
          acceptor(asio::make_strand(io)),
          acceptor6(acceptor.get_executor()),
          sweeper(strand) {}

    asio::io_context& ioc;
    Tunnel& tunnel;
    TunSettings tun;
    std::function<void(LogLevel, std::string)> log;
    asio::strand<asio::io_context::executor_type> strand;  // device, UDP flows, DNS replies
    std::unique_ptr<os::TunDevice> device;
    // Both acceptors share one strand, separate from the packet strand, so a single posted handler
    // can close them.
    tcp::acceptor acceptor;   // on the device's IPv4 address
    tcp::acceptor acceptor6;  // on its IPv6 address, when it carries IPv6
    // The port is 0 until the listener is bound. handleTcp compares address and port with packet
    // sources to recognise the listener's own answers.
    Endpoint listen;
    Endpoint listen6;
    bool carriesV6 = false;
    std::uint32_t natBase = 0;  // first IPv4 NAT peer address; IPv6 peers follow listen6
    std::shared_ptr<dns::DnsResolver> resolver;
    std::unique_ptr<dns::DnsServer> dnsServer;
    // Guards routes between sweep on the strand and stop() on the caller's thread.
    std::mutex routesMutex;
    os::TunRoutes routes;
    // Set once, by stop(). The coroutines test it after waiting, since it can change while they
    // are suspended.
    std::atomic<bool> stopped{false};
    std::atomic<bool> failed{false};
    std::function<void(std::string)> onFailure;
    asio::steady_timer sweeper;
    // Saves a clock call per packet. Code outside the strand must read the clock itself, as
    // sessionEnded does.
    SteadyTime now = std::chrono::steady_clock::now();  // refreshed per burst (strand)

    // NAT between clients and the listener; the packet strand and the sessions both use it.
    std::mutex natMutex;
    // The inverse of nat: both maps are changed together under natMutex, so an id found here has
    // an entry there.
    std::unordered_map<FlowKey, std::uint32_t, FlowKeyHash> natByFlow;
    std::unordered_map<std::uint32_t, NatEntry> nat;  // by NAT id (address index, port)
    // The next number to try, shared by IPv4 and IPv6.
    std::uint32_t natCursor = 0;

    std::unordered_map<FlowKey, UdpFlow, FlowKeyHash> flows;  // strand only

    std::mutex sessionsMutex;
    // Each closer posts to its session's own executor, so stop() can call it from any thread.
    std::unordered_map<std::uint64_t, std::function<void()>> sessions;  // closers
    std::uint64_t nextSession = 0;

    // 65536 - 1024 = 64512 ports, so eight addresses give 516096 ids per IP version.
    static constexpr std::uint32_t kPortsPerAddress = 65536 - kNatFirstPort;

    // Ids without the bit stay below 516096, so the two ranges can't overlap.
    static constexpr std::uint32_t kV6Id = 0x80000000u;  // IPv6 NAT ids carry this bit

    // NAT peers: addresses just above the listener's (IPv4: natBase.., IPv6: listen6 + 1..).
    Endpoint natPeer(std::uint32_t id) const {
        // The quotient picks the address and the remainder the port. Id 65488 is 1 * 64512 + 976,
        // which gives address natBase + 1 and port 1024 + 976 = 2000. natId must stay the exact
        // inverse.
        const std::uint32_t n = id & ~kV6Id;
        const auto port = static_cast<std::uint16_t>(kNatFirstPort + n % kPortsPerAddress);
        if (id & kV6Id) {
            Endpoint e = listen6;
            // The + 1 skips the listener's own address: with a listener ending in ::1, index 0 is
            // ::2 and index 7 is ::9. Only the last byte changes, so the listener's last byte
            // needs room for eight more.
            e.bytes[15] = static_cast<std::uint8_t>(e.bytes[15] + 1 + n / kPortsPerAddress);
            e.port = port;
            return e;
        }
        return Endpoint::of(asio::ip::address_v4(natBase + n / kPortsPerAddress), port);
    }
    std::optional<std::uint32_t> natId(const Endpoint& peer) const {
        // From here on, anything outside the ranges natPeer can produce gives nullopt, so a
        // stranger's address is not mistaken for a NAT entry.
        if (peer.port < kNatFirstPort)
            return std::nullopt;
        std::uint32_t index = 0;
        if (peer.v6) {
            // The first 15 bytes must equal the listener's and the last must be 1 to 8 higher.
            if (!carriesV6 || std::memcmp(peer.bytes.data(), listen6.bytes.data(), 15) != 0 ||
                peer.bytes[15] <= listen6.bytes[15] ||
                peer.bytes[15] > listen6.bytes[15] + kNatAddresses)
                return std::nullopt;
            index = static_cast<std::uint32_t>(peer.bytes[15] - listen6.bytes[15] - 1);
        } else {
            // Address bytes are in network order, so the first one is the most significant.
            const std::uint32_t a = (std::uint32_t{peer.bytes[0]} << 24) |
                                    (std::uint32_t{peer.bytes[1]} << 16) |
                                    (std::uint32_t{peer.bytes[2]} << 8) | peer.bytes[3];
            if (a < natBase || a >= natBase + kNatAddresses)
                return std::nullopt;
            index = a - natBase;
        }
        // Reverses natPeer: index 1 and port 2000 give 64512 + 976 = 65488, plus the top bit for
        // IPv6.
        return (peer.v6 ? kV6Id : 0) | (index * kPortsPerAddress + (peer.port - kNatFirstPort));
    }

    // natMutex held. A free NAT id for a new flow, or nullopt when every one is taken.
    std::optional<std::uint32_t> allocate(const FlowKey& k) {
        // One full turn of the cursor tries each id of this IP version once. The search is usually
        // short and grows long only when the table is nearly full.
        const std::uint32_t total = kNatAddresses * kPortsPerAddress;
        for (std::uint32_t i = 0; i < total; ++i) {
            const std::uint32_t id = natCursor | (k.src.v6 ? kV6Id : 0);
            // The cursor moves on even after a success, so an id just released is not handed out
            // again until the cursor comes round. That keeps late packets of an old connection
            // away from a new one.
            natCursor = (natCursor + 1) % total;
            if (nat.count(id))
                continue;
            nat[id] = NatEntry{k, now, {}, false};
            natByFlow[k] = id;
            return id;
        }
        return std::nullopt;
    }

    void handlePacket(std::span<std::uint8_t> p,
                      const std::optional<os::PartialChecksum>& partial) {
        // Packets that inspect gives no description for are dropped.
        const auto info = tun::inspect(p);
        if (!info)
            return;
        if (info->proto == tun::Proto::Tcp)
            handleTcp(p, *info, partial);
        else
            handleUdp(p, *info);
    }

    // A connection from client C to destination D appears to the kernel as one from NAT peer N to
    // listener L. C to D becomes N to L on the way in, and the answer L to N becomes D to C on the
    // way out. Both are written back into the same device, and the kernel's TCP stack does the
    // rest.
    void handleTcp(std::span<std::uint8_t> p, const tun::PacketInfo& info,
                   const std::optional<os::PartialChecksum>& partial) {
        if (info.src == (info.v6 ? listen6 : listen)) {
            // The listener answering a NAT peer: back to the client, from the destination.
            std::unique_lock lock(natMutex);
            const auto id = natId(info.dst);
            // An answer to a peer with no entry has no client to go to and is dropped.
            auto it = id ? nat.find(*id) : nat.end();
            if (it == nat.end())
                return;
            it->second.lastSeen = now;
            // Copied so that the rewrite runs without the lock.
            const FlowKey flow = it->second.flow;
            lock.unlock();
            tun::rewrite(p, info, flow.dst, flow.src, partial.has_value());
        } else {
            const FlowKey k{info.src, info.dst};
            std::unique_lock lock(natMutex);
            std::optional<std::uint32_t> id;
            if (auto f = natByFlow.find(k); f != natByFlow.end()) {
                // The kernel may still hold the old connection's closing state for the previous
                // peer, which could interfere with a new handshake from the same address and port.
                id = f->second;
                // A new connection on a finished one's addresses gets a fresh peer.
                if (info.tcpSyn && nat[*id].closed) {
                    nat.erase(*id);
                    natByFlow.erase(f);
                    id.reset();
                }
            }
            if (!id) {
                // Only a SYN may open an entry. A later packet of an unknown flow, for example one
                // idle past kNatIdle, has no connection at the listener to belong to.
                if (!info.tcpSyn)
                    return;
                id = allocate(k);
                if (!id)
                    return;
            }
            // The id was either found or just allocated, so the lookup finds an existing entry and
            // doesn't create one.
            nat[*id].lastSeen = now;
            lock.unlock();
            tun::rewrite(p, info, natPeer(*id), info.v6 ? listen6 : listen, partial.has_value());
        }
        boost::system::error_code ec;
        // Just the packet's own length is written, not the rest of the span. A failed write is
        // treated as a lost packet, which TCP sends again.
        device->write(p.first(info.total), partial, ec);
    }

    // The destination a connection to `to` stands for: a name behind a fake address, a name a
    // redir-host answer carried (with its address), or the address itself. nullopt: a fake
    // address no name stands for (any more).
    std::optional<Destination> destinationOf(const Endpoint& to,
                                             asio::ip::address& resolved) const {
        // The fake test comes first: a fake address must become a name or fail, because it can't
        // be dialled itself. `resolved` is set only when a real address also has a known name;
        // otherwise the caller's value stays as it was.
        Destination d;
        d.port = to.port;
        const auto a = to.address();
        if (resolver && resolver->isFake(a)) {
            auto host = resolver->hostOf(a);
            if (!host)
                return std::nullopt;
            d.host = *host;
        } else if (auto host = resolver ? resolver->hostOf(a) : std::nullopt) {
            d.host = *host;
            resolved = a;
        } else {
            d.ip = a;
        }
        return d;
    }

    void handleUdp(std::span<std::uint8_t> p, const tun::PacketInfo& info) {
        const auto payload = tun::udpPayload(p, info);
        // Hijacked queries are taken out before the flow table is touched, so they use none of its
        // places.
        for (const DnsHijack& h : tun.dnsHijack) {
            if (h.udp && h.matches(info.dst.address(), info.dst.port)) {
                // The payload is copied because it lies in packetLoop's buffer, which the next
                // read overwrites while the answer is still pending.
                answerDns(std::vector<std::uint8_t>(payload.begin(), payload.end()), info.src,
                          info.dst);
                return;
            }
        }
        const FlowKey k{info.src, info.dst};
        auto it = flows.find(k);
        if (it == flows.end()) {
            if (flows.size() >= kMaxUdpFlows)
                evictOldestFlow();
            UdpRelayLimits limits;
            // The flow key already fixes the destination, so each relay needs a single session.
            limits.maxSessions = 1;
            // The relay is owned by flows, inside this state. A strong reference in its callback
            // would form a cycle and keep both alive.
            std::weak_ptr<TunState> weak = weak_from_this();
            auto relay = std::make_shared<UdpRelay>(
                tunnel, strand, limits,
                [weak, k](const Destination&, std::span<const std::uint8_t> reply) {
                    auto s = weak.lock();
                    if (!s || s->stopped || !s->device)
                        return;
                    // Replies come from the address the client sent to, whatever the upstream
                    // says: the client knows only that one (a fake address, perhaps).
                    const auto packet = tun::buildUdp(k.dst, k.src, reply);
                    if (packet.empty())
                        return;
                    boost::system::error_code ec;
                    s->device->write(packet, std::nullopt, ec);
                    // The flow may have been evicted or swept since the datagram was sent; the
                    // reply is still delivered, with nothing to refresh.
                    if (auto f = s->flows.find(k); f != s->flows.end())
                        f->second.lastSeen = s->now;
                });
            it = flows.emplace(k, UdpFlow{std::move(relay), now}).first;
        }
        it->second.lastSeen = now;
        Metadata md;
        md.network = Network::Udp;
        md.type = InboundType::Tun;
        md.sourceIp = info.src.address();
        md.sourcePort = info.src.port;
        md.inboundIp = info.dst.address();
        md.inboundPort = info.dst.port;
        // Looked up again for each datagram, as the name behind an address can change or expire
        // while the flow lives. Without a destination the datagram is dropped.
        auto d = destinationOf(info.dst, md.resolvedIp);
        if (!d)
            return;
        md.destination = std::move(*d);
        it->second.relay->send(md, payload);
    }

    void evictOldestFlow() {
        // A linear scan, bounded by kMaxUdpFlows. With no flows, begin() equals end(), the loop
        // does nothing and the test below skips the erase.
        auto oldest = flows.begin();
        for (auto it = flows.begin(); it != flows.end(); ++it)
            if (it->second.lastSeen < oldest->second.lastSeen)
                oldest = it;
        if (oldest != flows.end()) {
            // Closed explicitly, since erasing only drops this reference to a shared object.
            oldest->second.relay->close();
            flows.erase(oldest);
        }
    }

    // Runs as its own coroutine, so a slow upstream doesn't hold up the packet loop. The strong
    // reference to the state keeps resolver and device objects valid meanwhile.
    void answerDns(std::vector<std::uint8_t> query, Endpoint client, Endpoint server) {
        asio::co_spawn(
            strand,
            [self = shared_from_this(), query = std::move(query), client,
             server]() mutable -> asio::awaitable<void> {
                auto reply = co_await self->resolver->answer(std::move(query));
                // Checked after the wait, because stop() may have closed the device in the
                // meantime.
                if (reply.empty() || self->stopped || !self->device)
                    co_return;
                // Source and destination are swapped: the reply must come from the address the
                // client queried, even if another server answered.
                const auto packet = tun::buildUdp(server, client, reply);
                boost::system::error_code ec;
                if (!packet.empty())
                    self->device->write(packet, std::nullopt, ec);
            },
            asio::detached);
    }

    // TUN mode has stopped working on its own: reported once; the owner stops the service.
    void fail(const std::string& reason) {
        // Nothing is reported once a requested stop has begun. The exchange lets only the first of
        // several failures through, as the packet loop and the sweep can both notice the same
        // loss.
        if (stopped || failed.exchange(true))
            return;
        log(LogLevel::Error, "TUN mode stopped: " + reason);
        if (onFailure)
            onFailure(reason);
    }

    // Expects the original destination from the NAT entry; the accepted socket itself shows only
    // the listener's address.
    bool hijacksTcp(const Endpoint& to) const {
        for (const DnsHijack& h : tun.dnsHijack)
            if (h.tcp && h.matches(to.address(), to.port))
                return true;
        return false;
    }

    // Runs on the strand, which lets it touch flows without a lock. It checks that the service
    // still works before spending time on expiry.
    void sweep() {
        const auto t = std::chrono::steady_clock::now();
        if (device && !device->alive()) {
            fail("the TUN device " + device->name() + " was removed or taken down");
            return;
        }
        {
            std::lock_guard lock(routesMutex);
            if (!routes.intact()) {
                fail("another program removed the routing rules of the TUN device");
                return;
            }
        }
        for (auto it = flows.begin(); it != flows.end();) {
            if (t - it->second.lastSeen > std::chrono::seconds(60)) {
                it->second.relay->close();
                it = flows.erase(it);
            } else {
                ++it;
            }
        }
        std::lock_guard lock(natMutex);
        for (auto it = nat.begin(); it != nat.end();) {
            const NatEntry& e = it->second;
            // A finished session goes after 30 seconds; any entry, finished or not, goes after ten
            // minutes without packets.
            if ((e.closed && t - e.closedAt > kNatLinger) || t - e.lastSeen > kNatIdle) {
                // The reverse mapping is removed only if it still names this id, so a newer entry
                // for the same flow would keep its own.
                if (auto f = natByFlow.find(e.flow); f != natByFlow.end() && f->second == it->first)
                    natByFlow.erase(f);
                it = nat.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Marks the entry instead of erasing it, so that closing packets are still translated; sweep
    // removes it later. Sessions run on their own strands, hence the mutex and the separate clock
    // reading.
    void sessionEnded(std::uint32_t id) {
        std::lock_guard lock(natMutex);
        if (auto it = nat.find(id); it != nat.end()) {
            it->second.closed = true;
            it->second.closedAt = std::chrono::steady_clock::now();
        }
    }
};

namespace {

asio::awaitable<void> packetLoop(std::shared_ptr<TunState> s) {
    // Large enough for the longest IP packet, 65535 bytes. The one buffer is reused, so handlers
    // must copy whatever they keep.
    std::vector<std::uint8_t> buffer(65536);
    std::optional<os::PartialChecksum> partial;
    boost::system::error_code ec;
    for (;;) {
        co_await s->device->waitReadable(ec);
        if (s->stopped)
            co_return;
        if (ec) {
            // An aborted wait is how closing the device shows up, so it isn't reported as a
            // failure.
            if (ec != asio::error::operation_aborted)
                s->fail("the TUN device " + s->device->name() + " failed (" + ec.message() + ")");
            co_return;
        }
        s->now = std::chrono::steady_clock::now();
        int handled = 0;
        for (; handled < kBurst; ++handled) {
            const std::size_t n = s->device->read(buffer, partial, ec);
            // The device is drained: clear the error and go back to waiting.
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                ec = {};
                break;
            }
            if (ec) {
                if (!s->stopped && ec != asio::error::operation_aborted)
                    s->fail("the TUN device " + s->device->name() + " was removed (" +
                            ec.message() + ")");
                co_return;
            }
            s->handlePacket(std::span(buffer.data(), n), partial);
        }
        // After a full burst more packets are probably waiting. Posting puts this loop behind the
        // work already queued on the strand, so replies, the sweep and shutdown get their turn.
        if (handled == kBurst)
            co_await asio::post(s->strand, asio::use_awaitable);
    }
}

asio::awaitable<void> sweepLoop(std::shared_ptr<TunState> s) {
    for (;;) {
        s->sweeper.expires_after(kSweep);
        // Cancelling the timer, as stop() does, ends the wait with an error and so the loop.
        auto [ec] = co_await s->sweeper.async_wait(kTuple);
        if (ec || s->stopped)
            co_return;
        s->sweep();
    }
}

asio::awaitable<void> session(std::shared_ptr<TunState> s, tcp::socket socket, tcp::endpoint peer) {
    const Endpoint p = Endpoint::of(peer.address(), peer.port());
    // The accepted peer is a NAT address, not the real client. Its id leads to the entry that
    // handleTcp made when the SYN passed, which holds the true source and destination.
    const auto id = s->natId(p);
    std::optional<FlowKey> flow;
    if (id) {
        std::lock_guard lock(s->natMutex);
        if (auto it = s->nat.find(*id); it != s->nat.end())
            flow = it->second.flow;
    }
    if (!flow)
        co_return;  // not through the device: nothing to relay
    if (s->hijacksTcp(flow->dst)) {
        co_await dns::serveStream(socket, *s->resolver);
        boost::system::error_code ignored;
        socket.close(ignored);
        s->sessionEnded(*id);
        co_return;
    }
    Metadata md;
    md.network = Network::Tcp;
    md.type = InboundType::Tun;
    md.sourceIp = flow->src.address();
    md.sourcePort = flow->src.port;
    md.inboundIp = flow->dst.address();
    md.inboundPort = flow->dst.port;
    auto d = s->destinationOf(flow->dst, md.resolvedIp);
    if (!d) {
        s->log(LogLevel::Warning, "[TUN] " + flow->dst.address().to_string() +
                                      " is a fake address that no name stands for any more");
        s->sessionEnded(*id);
        co_return;
    }
    md.destination = std::move(*d);
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    // Taken before the socket is moved into the stream.
    auto ex = socket.get_executor();
    auto client = std::make_shared<TcpStream>(std::move(socket));
    std::uint64_t key = 0;
    {
        std::lock_guard lock(s->sessionsMutex);
        key = s->nextSession++;
        // The closer shares ownership of the stream, so it stays valid even if the session ends
        // first. Posting makes the close run on the session's strand, not alongside its reads and
        // writes.
        s->sessions[key] = [ex, client] { asio::post(ex, [client] { client->close(); }); };
    }
    try {
        // Must come after the registration. stop() sets stopped before copying the closers, so a
        // session either is in that copy or sees the flag here; tested earlier, a session could
        // slip between the two.
        if (!s->stopped) {
            auto dialed = co_await s->tunnel.dial(md, ec);
            if (!ec && dialed.stream)
                co_await s->tunnel.relay(*client, dialed);
        }
    } catch (const std::exception&) {
        // A session never takes TUN mode down.
    }
    client->close();
    {
        std::lock_guard lock(s->sessionsMutex);
        // Also drops the closer's reference to the stream.
        s->sessions.erase(key);
    }
    s->sessionEnded(*id);
}

// The acceptor is a member of *s, so holding s keeps the reference valid.
asio::awaitable<void> acceptLoop(std::shared_ptr<TunState> s, tcp::acceptor& acceptor) {
    for (;;) {
        tcp::endpoint peer;
        // Each connection gets a strand of its own, so sessions can run in parallel while the
        // steps of one stay in order.
        auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(s->ioc), peer, kTuple);
        if (ec == asio::error::operation_aborted || !acceptor.is_open() || s->stopped)
            co_return;
        if (ec) {
            // Errors such as running out of file descriptors tend to persist; the pause keeps the
            // loop from spinning until some are freed.
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
            co_await t.async_wait(kTuple);
            continue;
        }
        if (os::refuseAccepted(socket.native_handle())) {
            error_code ignored;
            socket.close(ignored);
            continue;
        }
        auto ex = socket.get_executor();
        asio::co_spawn(ex, session(s, std::move(socket), peer), asio::detached);
    }
}

// The owner's handle on the running service. It remembers which process-wide settings it
// installed, so that stop() resets only those.
class TunInbound final : public TunService {
public:
    explicit TunInbound(std::shared_ptr<TunState> s) : s_(std::move(s)) {}
    ~TunInbound() override { stop(); }

    void stop() override {
        // Makes later calls, including the destructor's, do nothing.
        if (s_->stopped.exchange(true))
            return;
        // Routes first, so nothing new enters the device; then the core's own traffic may use
        // the normal routes again.
        {
            std::lock_guard lock(s_->routesMutex);
            s_->routes.removeAll();
        }
        os::setMarkOwnSockets(false);
        // Another service may have installed its own hook since; only ours is removed. The bypass
        // interface below is treated the same way.
        if (resolveHook() == hook_)
            setResolveHook(nullptr);
        if (!bypass_.empty() && os::bypassInterface() == bypass_)
            os::setBypassInterface({});
        if (s_->dnsServer)
            s_->dnsServer->stop();
        // The closers are copied so that they run without sessionsMutex, which ending sessions
        // need to remove themselves.
        std::vector<std::function<void()>> closers;
        {
            std::lock_guard lock(s_->sessionsMutex);
            for (auto& [k, c] : s_->sessions)
                closers.push_back(c);
        }
        for (auto& c : closers)
            c();
        auto s = s_;
        // acceptLoop uses the acceptors on this strand, so they are closed there too. The captured
        // s keeps the state alive until the handler has run.
        asio::post(s->acceptor.get_executor(), [s] {
            boost::system::error_code ignored;
            s->acceptor.close(ignored);
            s->acceptor6.close(ignored);
        });
        // The device is closed on its strand; wait for that (briefly) so that the caller sees
        // it gone when stop() returns.
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        asio::post(s->strand, [s, done] {
            for (auto& [k, f] : s->flows)
                f.relay->close();
            s->flows.clear();
            s->sweeper.cancel();
            if (s->device)
                s->device->close();
            done->set_value();
        });
        // If stop() is called from the strand itself, or nothing is running the io_context, the
        // handler can't run meanwhile and the full two seconds pass.
        finished.wait_for(std::chrono::seconds(2));
        s_->log(LogLevel::Info, "TUN mode stopped");
    }

    std::shared_ptr<TunState> s_;
    std::shared_ptr<const ResolveFunction> hook_;
    std::string bypass_;
};

// The device's IPv6 address (a unique local one), its listener and NAT peers just above it.
const asio::ip::address_v6 kDeviceAddress6 = asio::ip::make_address_v6("fdfe:dcba:9876::1");
constexpr int kDevicePrefix6 = 64;

// Returns the reason on failure and nullopt on success. startTun only warns about a failure and
// goes on with IPv4.
std::optional<std::string> addIpv6(TunState& s) {
    if (auto e = os::addDeviceAddress6(s.device->name(), kDeviceAddress6, kDevicePrefix6))
        return e;
    boost::system::error_code ec;
    const tcp::endpoint at(kDeviceAddress6, 0);
    s.acceptor6.open(at.protocol(), ec);
    // This option has to be set between open and bind.
    if (!ec)
        s.acceptor6.set_option(asio::ip::v6_only(true), ec);
    if (!ec)
        s.acceptor6.bind(at, ec);
    if (!ec)
        s.acceptor6.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        s.acceptor6.close(ec);
        return "cannot listen on " + kDeviceAddress6.to_string() + ": " + ec.message();
    }
    // Port 0 was asked for, so the real port is known only after binding.
    s.listen6 = Endpoint::of(kDeviceAddress6, s.acceptor6.local_endpoint().port());
    return std::nullopt;
}

}  // namespace

std::unique_ptr<TunService> startTun(const TunStartParams& params, std::string& error) {
    auto s = std::make_shared<TunState>(*params.ioc, *params.tunnel, params.tun, params.log);
    const DnsSettings& dnsSettings = params.dns;
    const auto range = dnsSettings.fakeIpRange;
    // The device and its NAT peers take the start of the fake address range: network + 1 is the
    // device, network + 2 to network + 9 are the peers.
    const std::uint32_t network = range.network().to_uint();
    const asio::ip::address_v4 address(network + 1);
    s->natBase = network + 2;
    s->listen = Endpoint::of(address, 0);

    // Given to the resolver because these addresses lie in the range fake ones come from; a name
    // must not share one with the device or a NAT peer.
    std::vector<asio::ip::address_v4> reserved{address};
    for (std::uint32_t i = 0; i < kNatAddresses; ++i)
        reserved.emplace_back(s->natBase + i);
    DnsSettings effective = dnsSettings;
    if (!effective.enable)
        effective.mode = DnsMode::Normal;  // hijacked queries are still answered, by forwarding
    s->resolver =
        std::make_shared<dns::DnsResolver>(effective, systemNameservers(), std::move(reserved));
    // An explicit DNS setting wins; otherwise the general IPv6 switch decides.
    s->resolver->answerAaaa = effective.ipv6.value_or(params.ipv6);
    s->resolver->geoIp = params.geoIp;

    // Found before our routes exist, so it is the interface the traffic used to leave by.
    std::string bypass;
    if (params.tun.autoRoute && !params.tun.autoDetectInterface)
        params.log(LogLevel::Warning,
                   "TUN: auto-route without auto-detect-interface: the core's own connections "
                   "are not kept out of the device");
    if (params.tun.autoDetectInterface) {
        if (auto name = os::defaultRouteInterface(params.tun.device))
            bypass = *name;
        else
            params.log(LogLevel::Warning,
                       "TUN: no default route found; the core's own connections are not bound");
    }

    os::TunDeviceOptions options;
    options.name = params.tun.device;
    options.address = address;
    // With the range's own prefix length, the kernel treats the whole range as reached through the
    // device, which covers both the fake addresses and the NAT peers.
    options.prefixLength = range.prefix_length();
    options.mtu = params.tun.mtu;
    s->device = os::openTunDevice(s->strand, options, error);
    if (!s->device)
        return nullptr;

    boost::system::error_code ec;
    const tcp::endpoint listenAt(address, 0);
    s->acceptor.open(listenAt.protocol(), ec);
    if (!ec)
        s->acceptor.bind(listenAt, ec);
    if (!ec)
        s->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error = "TUN: cannot listen on the device's address: " + ec.message();
        // No TunInbound exists yet to clean up, so the device is closed here.
        s->device->close();
        return nullptr;
    }
    // Has to be filled in before packetLoop starts, because handleTcp uses it both to recognise
    // answers and as the rewrite target.
    s->listen.port = s->acceptor.local_endpoint().port();
    if (params.ipv6) {
        // IPv6 is a bonus: without it (switched off on this system, say) IPv4 still works.
        if (auto e = addIpv6(*s)) {
            params.log(LogLevel::Warning, "TUN: the device carries no IPv6: " + *e);
        } else {
            // Set before the routing plan is built and the accept loops start, as both depend on
            // it.
            s->carriesV6 = true;
            if (s->resolver->answerAaaa && effective.mode == DnsMode::FakeIp)
                s->resolver->fakePrefix6 = kDeviceAddress6;
        }
    }

    // From here on, cleanup belongs to this object: its stop() takes back the settings made below.
    auto inbound = std::make_unique<TunInbound>(s);
    // The core's own traffic is kept out of the device before any route sends traffic into it.
    inbound->bypass_ = bypass;
    if (!bypass.empty())
        os::setBypassInterface(bypass);
    // The hook is installed process-wide and may outlast the service. It must not keep the
    // resolver alive, and lookups after its end fail with operation_aborted.
    std::weak_ptr<dns::DnsResolver> weakResolver = s->resolver;
    inbound->hook_ = std::make_shared<const ResolveFunction>(
        [weakResolver](
            std::string host,
            boost::system::error_code& e) -> asio::awaitable<std::vector<asio::ip::address>> {
            auto r = weakResolver.lock();
            if (!r) {
                e = asio::error::operation_aborted;
                co_return std::vector<asio::ip::address>{};
            }
            co_return co_await r->lookup(std::move(host), e);
        });
    setResolveHook(inbound->hook_);

    if (dnsSettings.enable && !dnsSettings.listen.empty()) {
        s->dnsServer = std::make_unique<dns::DnsServer>(*params.ioc, s->resolver);
        // Failing to listen is only a warning; hijacked queries don't need this server.
        if (auto e = s->dnsServer->start(dnsSettings.listen))
            params.log(LogLevel::Warning, *e);
    }
    if (params.tun.autoRoute) {
        // Switched on before the routes are installed, so that sockets the core opens from then on
        // carry the mark when the rules take effect.
        os::setMarkOwnSockets(true);
        std::optional<std::string> e;
        {
            std::lock_guard lock(s->routesMutex);
            e = s->routes.install(routingPlan(params, s->device->name(), s->carriesV6));
        }
        if (e) {
            error = *e;
            // Resets the mark, hook and bypass and closes the listeners and device, so a failed
            // start leaves no service behind.
            inbound->stop();
            return nullptr;
        }
    }
    // Assigned before the loops start, since fail() reads it on the strand without a lock.
    s->onFailure = params.failed;
    // The loops start last: they read listen, natBase, carriesV6 and resolver without locks, which
    // works because those no longer change.
    asio::co_spawn(s->strand, packetLoop(s), asio::detached);
    asio::co_spawn(s->strand, sweepLoop(s), asio::detached);
    asio::co_spawn(s->acceptor.get_executor(), acceptLoop(s, s->acceptor), asio::detached);
    if (s->carriesV6)
        asio::co_spawn(s->acceptor6.get_executor(), acceptLoop(s, s->acceptor6), asio::detached);
    params.log(
        LogLevel::Info,
        "TUN mode on: device " + s->device->name() + " " + address.to_string() + "/" +
            std::to_string(range.prefix_length()) +
            (s->carriesV6 ? " " + kDeviceAddress6.to_string() + "/" + std::to_string(kDevicePrefix6)
                          : "") +
            (params.tun.autoRoute
                 ? (params.tun.strictRoute ? ", strict auto-route" : ", auto-route")
                 : "") +
            (bypass.empty() ? "" : ", own traffic via " + bypass));
    return inbound;
}

}  // namespace clash
