/*
 * Carries a connection through several proxies in a row. hops flattens the members into a plain
 * list for one connection and checks it; chain dials the first entry, then has each later proxy
 * speak its protocol over the stream built so far. dialTcp runs the chain to the destination,
 * while listenUdp with several hops stops at the last one's server and lets that proxy carry the
 * datagrams inside the stream. The static casts to ProxyOutbound rest on the check in hops, so a
 * list must come from there without an error.
 */
#include "group/relay.h"

#include "group/group.h"
#include "outbound/direct.h"
#include "protocol/proxy_outbound.h"

namespace clash {

namespace {

using protocol::ProxyOutbound;

// Groups resolve to their pick and relays to their members, depth first; the running
// configuration refuses loops among groups, so this ends.
void flatten(Outbound* o, const Metadata& md, std::vector<Outbound*>& out, Outbound*& direct) {
    if (auto* g = dynamic_cast<GroupOutbound*>(o)) {
        // A group with no member to offer adds no hop.
        if (Outbound* pick = g->pick(md))
            flatten(pick, md, out, direct);
        return;
    }
    if (auto* r = dynamic_cast<RelayOutbound*>(o)) {
        for (Outbound* m : r->members())
            flatten(m, md, out, direct);
        return;
    }
    if (dynamic_cast<DirectOutbound*>(o)) {
        // Only remembered, not listed: hops falls back on it when no other hop is left.
        direct = o;
        return;
    }
    out.push_back(o);
}

// Describes one leg of the chain: the source stays, the destination is replaced, and the network
// is TCP even for a UDP session, since every leg is a stream.
Metadata toward(const Metadata& md, const Destination& to) {
    Metadata m;
    m.network = Network::Tcp;
    m.type = md.type;
    m.sourceIp = md.sourceIp;
    m.sourcePort = md.sourcePort;
    m.destination = to;
    return m;
}

}  // namespace

RelayOutbound::RelayOutbound(std::string name, std::vector<Outbound*> members)
    : Outbound(std::move(name)), members_(std::move(members)) {}

std::vector<std::string> RelayOutbound::memberNames() const {
    std::vector<std::string> out;
    out.reserve(members_.size());
    for (const Outbound* m : members_)
        out.push_back(m->name());
    return out;
}

std::vector<Outbound*> RelayOutbound::hops(const Metadata& md, error_code& ec) const {
    ec = {};
    std::vector<Outbound*> out;
    Outbound* direct = nullptr;
    for (Outbound* m : members_)
        flatten(m, md, out, direct);
    if (out.empty() && direct)
        out.push_back(direct);  // every hop is DIRECT: the connection goes straight out
    if (out.empty())
        ec = asio::error::host_unreachable;
    // The first hop only has to carry a stream; every later one speaks its protocol over it.
    for (std::size_t i = 1; i < out.size() && !ec; ++i)
        if (!dynamic_cast<ProxyOutbound*>(out[i]))
            ec = asio::error::operation_not_supported;
    // Callers get either a complete list or an empty one with ec set, never part of a chain.
    if (ec)
        out.clear();
    return out;
}

asio::awaitable<std::unique_ptr<ProxyStream>> RelayOutbound::chain(
    const std::vector<Outbound*>& hops, const Metadata& md, bool forUdp,
    std::vector<std::string>& chains, error_code& ec) {
    // For UDP the last hop is left to openUdp. With hops A, B, C that makes 2: A dials B's server,
    // B opens a stream to C's server, and listenUdp finishes with C.
    const std::size_t through = forUdp ? hops.size() - 1 : hops.size();
    auto target = [&](std::size_t i) {
        return i + 1 < hops.size()
                   ? static_cast<ProxyOutbound*>(hops[i + 1])->server().destination()
                   : md.destination;
    };
    // Held back because these names belong after those of the later hops; it also leaves chains
    // untouched when a step fails.
    std::vector<std::string> first;
    auto stream = co_await hops[0]->dialTcp(toward(md, target(0)), first, ec);
    if (ec || !stream)
        co_return nullptr;
    for (std::size_t i = 1; i < through; ++i) {
        stream = co_await static_cast<ProxyOutbound*>(hops[i])->openTcp(std::move(stream),
                                                                        toward(md, target(i)), ec);
        if (ec || !stream)
            co_return nullptr;
    }
    // The exit first, then each hop back to the first, then what carried the first.
    for (std::size_t i = through; i-- > 1;)
        chains.push_back(hops[i]->name());
    chains.insert(chains.end(), first.begin(), first.end());
    co_return stream;
}

asio::awaitable<std::unique_ptr<ProxyStream>> RelayOutbound::dialTcp(
    const Metadata& md, std::vector<std::string>& chains, error_code& ec) {
    const auto list = hops(md, ec);
    if (ec)
        co_return nullptr;
    auto stream = co_await chain(list, md, false, chains, ec);
    if (stream)
        chains.push_back(name());
    co_return stream;
}

bool RelayOutbound::supportsUdp() const {
    error_code ec;
    // With no destination at hand, groups among the members pick for empty metadata.
    const auto list = hops(Metadata{}, ec);
    if (ec || list.empty())
        return false;
    if (list.size() == 1)
        return list.front()->supportsUdp();
    const auto* last = dynamic_cast<const ProxyOutbound*>(list.back());
    return last && last->supportsUdp() && last->udpInStream();
}

asio::awaitable<std::unique_ptr<PacketConn>> RelayOutbound::listenUdp(
    const Metadata& md, std::vector<std::string>& chains, error_code& ec) {
    const auto list = hops(md, ec);
    if (ec)
        co_return nullptr;
    // A single hop, which may be DIRECT or no ProxyOutbound at all, uses its own UDP path, so the
    // cast below is reached only with two or more hops.
    if (list.size() == 1) {
        auto conn = co_await list.front()->listenUdp(md, chains, ec);
        if (conn)
            chains.push_back(name());
        co_return conn;
    }
    auto* last = static_cast<ProxyOutbound*>(list.back());
    if (!last->supportsUdp() || !last->udpInStream()) {
        // Datagrams that leave the last hop by a socket of its own would skip the chain.
        ec = asio::error::operation_not_supported;
        chains.push_back(last->name());
        co_return nullptr;
    }
    const std::size_t before = chains.size();
    auto stream = co_await chain(list, md, true, chains, ec);
    if (ec || !stream)
        co_return nullptr;
    auto conn = co_await last->openUdp(std::move(stream), md, ec);
    if (ec || !conn)
        co_return nullptr;
    // The exit goes in front of the names chain added, but behind those already there. For A, B,
    // C, where A's dial reports A, chain leaves B, A and this makes it C, B, A, with the relay's
    // name last.
    chains.insert(chains.begin() + static_cast<std::ptrdiff_t>(before), last->name());
    chains.push_back(name());
    co_return conn;
}

}  // namespace clash
