#include "inbound/tun_inbound.h"

#include "common/resolve_hook.h"
#include "dns/dns_resolver.h"
#include "dns/dns_server.h"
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
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <unordered_map>

namespace clash {

using asio::ip::tcp;
using tun::Endpoint4;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr int kBurst = 64;                  // packets handled before other work on the strand runs
constexpr std::uint32_t kNatAddresses = 8;  // peer addresses the listener sees; each has 64k ports
constexpr std::uint32_t kNatFirstPort = 1024;
constexpr auto kNatLinger = std::chrono::seconds(30);  // after a session ends: its last FIN/ACKs
constexpr auto kNatIdle = std::chrono::minutes(10);    // an entry nothing moved through
constexpr std::size_t kMaxUdpFlows = 1024;
constexpr auto kSweep = std::chrono::seconds(5);

struct FlowKey {
    Endpoint4 src;
    Endpoint4 dst;
    bool operator==(const FlowKey&) const = default;
};
struct FlowKeyHash {
    std::size_t operator()(const FlowKey& k) const noexcept {
        std::uint64_t a = (std::uint64_t{k.src.addr} << 32) | k.dst.addr;
        std::uint64_t b = (std::uint64_t{k.src.port} << 16) | k.dst.port;
        return std::hash<std::uint64_t>()(a * 0x9e3779b97f4a7c15ull ^ b);
    }
};

struct NatEntry {
    FlowKey flow;  // client -> original destination
    SteadyTime lastSeen;
    SteadyTime closedAt;
    bool closed = false;
};

struct UdpFlow {
    std::shared_ptr<UdpRelay> relay;
    SteadyTime lastSeen;
};

// The system's name servers, for hijacked queries when the profile names none. Loopback servers
// are skipped: a local resolver would send its own queries into the device and back to us.
std::vector<DnsUpstream> systemNameservers() {
    std::vector<DnsUpstream> out;
    std::ifstream in("/etc/resolv.conf");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string key, value;
        if (!(f >> key >> value) || key != "nameserver")
            continue;
        boost::system::error_code ec;
        const auto a = asio::ip::make_address(value, ec);
        if (!ec && !a.is_loopback())
            out.push_back(DnsUpstream{value, 53});
    }
    return out;
}

}  // namespace

struct TunState : std::enable_shared_from_this<TunState> {
    TunState(asio::io_context& io, Tunnel& t, TunSettings settings,
             std::function<void(LogLevel, std::string)> logger)
        : ioc(io),
          tunnel(t),
          tun(std::move(settings)),
          log(std::move(logger)),
          strand(asio::make_strand(io)),
          acceptor(asio::make_strand(io)),
          sweeper(strand) {}

    asio::io_context& ioc;
    Tunnel& tunnel;
    TunSettings tun;
    std::function<void(LogLevel, std::string)> log;
    asio::strand<asio::io_context::executor_type> strand;  // device, UDP flows, DNS replies
    std::unique_ptr<os::TunDevice> device;
    tcp::acceptor acceptor;
    Endpoint4 listen;
    std::uint32_t natBase = 0;  // first NAT peer address
    std::shared_ptr<dns::DnsResolver> resolver;
    std::unique_ptr<dns::DnsServer> dnsServer;
    os::TunRoutes routes;
    std::atomic<bool> stopped{false};
    asio::steady_timer sweeper;
    SteadyTime now = std::chrono::steady_clock::now();  // refreshed per burst (strand)

    // NAT between clients and the listener; the packet strand and the sessions both use it.
    std::mutex natMutex;
    std::unordered_map<FlowKey, std::uint32_t, FlowKeyHash> natByFlow;
    std::unordered_map<std::uint32_t, NatEntry> nat;  // by NAT id (address index, port)
    std::uint32_t natCursor = 0;

    std::unordered_map<FlowKey, UdpFlow, FlowKeyHash> flows;  // strand only

    std::mutex sessionsMutex;
    std::unordered_map<std::uint64_t, std::function<void()>> sessions;  // closers
    std::uint64_t nextSession = 0;

    static constexpr std::uint32_t kPortsPerAddress = 65536 - kNatFirstPort;

    Endpoint4 natPeer(std::uint32_t id) const {
        return {natBase + id / kPortsPerAddress,
                static_cast<std::uint16_t>(kNatFirstPort + id % kPortsPerAddress)};
    }
    std::optional<std::uint32_t> natId(const Endpoint4& peer) const {
        if (peer.addr < natBase || peer.addr >= natBase + kNatAddresses ||
            peer.port < kNatFirstPort)
            return std::nullopt;
        return (peer.addr - natBase) * kPortsPerAddress + (peer.port - kNatFirstPort);
    }

    // natMutex held. A free NAT id for a new flow, or nullopt when every one is taken.
    std::optional<std::uint32_t> allocate(const FlowKey& k) {
        const std::uint32_t total = kNatAddresses * kPortsPerAddress;
        for (std::uint32_t i = 0; i < total; ++i) {
            const std::uint32_t id = natCursor;
            natCursor = (natCursor + 1) % total;
            if (nat.count(id))
                continue;
            nat[id] = NatEntry{k, now, {}, false};
            natByFlow[k] = id;
            return id;
        }
        return std::nullopt;
    }

    void handlePacket(std::span<std::uint8_t> p) {
        const auto info = tun::inspect(p);
        if (!info)
            return;
        if (info->proto == tun::Proto::Tcp)
            handleTcp(p, *info);
        else
            handleUdp(p, *info);
    }

    void handleTcp(std::span<std::uint8_t> p, const tun::PacketInfo& info) {
        if (info.src == listen) {
            // The listener answering a NAT peer: back to the client, from the destination.
            std::unique_lock lock(natMutex);
            const auto id = natId(info.dst);
            auto it = id ? nat.find(*id) : nat.end();
            if (it == nat.end())
                return;
            it->second.lastSeen = now;
            const FlowKey flow = it->second.flow;
            lock.unlock();
            tun::rewrite(p, info, flow.dst, flow.src);
        } else {
            const FlowKey k{info.src, info.dst};
            std::unique_lock lock(natMutex);
            std::optional<std::uint32_t> id;
            if (auto f = natByFlow.find(k); f != natByFlow.end()) {
                id = f->second;
                // A new connection on a finished one's addresses gets a fresh peer.
                if (info.tcpSyn && nat[*id].closed) {
                    nat.erase(*id);
                    natByFlow.erase(f);
                    id.reset();
                }
            }
            if (!id) {
                if (!info.tcpSyn)
                    return;
                id = allocate(k);
                if (!id)
                    return;
            }
            nat[*id].lastSeen = now;
            lock.unlock();
            tun::rewrite(p, info, natPeer(*id), listen);
        }
        boost::system::error_code ec;
        device->write(p.first(info.total), ec);
    }

    // The destination a connection to `to` stands for: a name behind a fake address, a name a
    // redir-host answer carried (with its address), or the address itself. nullopt: a fake
    // address no name stands for (any more).
    std::optional<Destination> destinationOf(const Endpoint4& to,
                                             asio::ip::address& resolved) const {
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
        for (const DnsHijack& h : tun.dnsHijack) {
            if (info.dst.port == h.port && (h.anyAddress || info.dst.addr == h.address.to_uint())) {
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
            limits.maxSessions = 1;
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
                    s->device->write(packet, ec);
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
        auto d = destinationOf(info.dst, md.resolvedIp);
        if (!d)
            return;
        md.destination = std::move(*d);
        it->second.relay->send(md, payload);
    }

    void evictOldestFlow() {
        auto oldest = flows.begin();
        for (auto it = flows.begin(); it != flows.end(); ++it)
            if (it->second.lastSeen < oldest->second.lastSeen)
                oldest = it;
        if (oldest != flows.end()) {
            oldest->second.relay->close();
            flows.erase(oldest);
        }
    }

    void answerDns(std::vector<std::uint8_t> query, Endpoint4 client, Endpoint4 server) {
        asio::co_spawn(
            strand,
            [self = shared_from_this(), query = std::move(query), client,
             server]() mutable -> asio::awaitable<void> {
                auto reply = co_await self->resolver->answer(std::move(query));
                if (reply.empty() || self->stopped || !self->device)
                    co_return;
                const auto packet = tun::buildUdp(server, client, reply);
                boost::system::error_code ec;
                if (!packet.empty())
                    self->device->write(packet, ec);
            },
            asio::detached);
    }

    void sweep() {
        const auto t = std::chrono::steady_clock::now();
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
            if ((e.closed && t - e.closedAt > kNatLinger) || t - e.lastSeen > kNatIdle) {
                if (auto f = natByFlow.find(e.flow); f != natByFlow.end() && f->second == it->first)
                    natByFlow.erase(f);
                it = nat.erase(it);
            } else {
                ++it;
            }
        }
    }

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
    std::vector<std::uint8_t> buffer(65536);
    boost::system::error_code ec;
    for (;;) {
        co_await s->device->waitReadable(ec);
        if (ec || s->stopped)
            co_return;
        s->now = std::chrono::steady_clock::now();
        int handled = 0;
        for (; handled < kBurst; ++handled) {
            const std::size_t n = s->device->read(buffer, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                ec = {};
                break;
            }
            if (ec)
                co_return;
            s->handlePacket(std::span(buffer.data(), n));
        }
        if (handled == kBurst)
            co_await asio::post(s->strand, asio::use_awaitable);
    }
}

asio::awaitable<void> sweepLoop(std::shared_ptr<TunState> s) {
    for (;;) {
        s->sweeper.expires_after(kSweep);
        auto [ec] = co_await s->sweeper.async_wait(kTuple);
        if (ec || s->stopped)
            co_return;
        s->sweep();
    }
}

asio::awaitable<void> session(std::shared_ptr<TunState> s, tcp::socket socket, tcp::endpoint peer) {
    const Endpoint4 p{peer.address().is_v4() ? peer.address().to_v4().to_uint() : 0, peer.port()};
    const auto id = s->natId(p);
    std::optional<FlowKey> flow;
    if (id) {
        std::lock_guard lock(s->natMutex);
        if (auto it = s->nat.find(*id); it != s->nat.end())
            flow = it->second.flow;
    }
    if (!flow)
        co_return;  // not through the device: nothing to relay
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
    auto ex = socket.get_executor();
    auto client = std::make_shared<TcpStream>(std::move(socket));
    std::uint64_t key = 0;
    {
        std::lock_guard lock(s->sessionsMutex);
        key = s->nextSession++;
        s->sessions[key] = [ex, client] { asio::post(ex, [client] { client->close(); }); };
    }
    try {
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
        s->sessions.erase(key);
    }
    s->sessionEnded(*id);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<TunState> s) {
    for (;;) {
        tcp::endpoint peer;
        auto [ec, socket] =
            co_await s->acceptor.async_accept(asio::make_strand(s->ioc), peer, kTuple);
        if (ec == asio::error::operation_aborted || !s->acceptor.is_open() || s->stopped)
            co_return;
        if (ec) {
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

class TunInbound final : public TunService {
public:
    explicit TunInbound(std::shared_ptr<TunState> s) : s_(std::move(s)) {}
    ~TunInbound() override { stop(); }

    void stop() override {
        if (s_->stopped.exchange(true))
            return;
        // Routes first, so nothing new enters the device; then the core's own traffic may use
        // the normal routes again.
        s_->routes.removeAll();
        if (resolveHook() == hook_)
            setResolveHook(nullptr);
        if (!bypass_.empty() && os::bypassInterface() == bypass_)
            os::setBypassInterface({});
        if (s_->dnsServer)
            s_->dnsServer->stop();
        std::vector<std::function<void()>> closers;
        {
            std::lock_guard lock(s_->sessionsMutex);
            for (auto& [k, c] : s_->sessions)
                closers.push_back(c);
        }
        for (auto& c : closers)
            c();
        auto s = s_;
        asio::post(s->acceptor.get_executor(), [s] {
            boost::system::error_code ignored;
            s->acceptor.close(ignored);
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
        finished.wait_for(std::chrono::seconds(2));
        s_->log(LogLevel::Info, "TUN mode stopped");
    }

    std::shared_ptr<TunState> s_;
    std::shared_ptr<const ResolveFunction> hook_;
    std::string bypass_;
};

}  // namespace

std::unique_ptr<TunService> startTun(const TunStartParams& params, std::string& error) {
    auto s = std::make_shared<TunState>(*params.ioc, *params.tunnel, params.tun, params.log);
    const DnsSettings& dnsSettings = params.dns;
    const auto range = dnsSettings.fakeIpRange;
    const std::uint32_t network = range.network().to_uint();
    const asio::ip::address_v4 address(network + 1);
    s->natBase = network + 2;
    s->listen.addr = address.to_uint();

    std::vector<asio::ip::address_v4> reserved{address};
    for (std::uint32_t i = 0; i < kNatAddresses; ++i)
        reserved.emplace_back(s->natBase + i);
    DnsSettings effective = dnsSettings;
    if (!effective.enable)
        effective.mode = DnsMode::Normal;  // hijacked queries are still answered, by forwarding
    s->resolver =
        std::make_shared<dns::DnsResolver>(effective, systemNameservers(), std::move(reserved));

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
        s->device->close();
        return nullptr;
    }
    s->listen.port = s->acceptor.local_endpoint().port();

    auto inbound = std::make_unique<TunInbound>(s);
    // The core's own traffic is kept out of the device before any route sends traffic into it.
    inbound->bypass_ = bypass;
    if (!bypass.empty())
        os::setBypassInterface(bypass);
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
        if (auto e = s->dnsServer->start(dnsSettings.listen))
            params.log(LogLevel::Warning, *e);
    }
    if (params.tun.autoRoute) {
        std::vector<os::Route4> routes{{asio::ip::make_address_v4("0.0.0.0"), 1},
                                       {asio::ip::make_address_v4("128.0.0.0"), 1}};
        if (auto e = s->routes.add(s->device->name(), routes)) {
            error = *e;
            inbound->stop();
            return nullptr;
        }
    }
    asio::co_spawn(s->strand, packetLoop(s), asio::detached);
    asio::co_spawn(s->strand, sweepLoop(s), asio::detached);
    asio::co_spawn(s->acceptor.get_executor(), acceptLoop(s), asio::detached);
    params.log(LogLevel::Info, "TUN mode on: device " + s->device->name() + " " +
                                   address.to_string() + "/" +
                                   std::to_string(range.prefix_length()) +
                                   (params.tun.autoRoute ? ", auto-route" : "") +
                                   (bypass.empty() ? "" : ", own traffic via " + bypass));
    return inbound;
}

}  // namespace clash
