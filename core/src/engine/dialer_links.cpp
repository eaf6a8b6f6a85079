#include "engine/dialer_links.h"

#include "config/config_error.h"
#include "engine/running_config.h"
#include "group/group.h"
#include "group/relay.h"
#include "protocol/proxy_outbound.h"

#include <unordered_set>

namespace clash {

namespace {

// Every outbound a connection through `from` may pass through.
void reachable(const Outbound* from, std::unordered_set<const Outbound*>& seen) {
    if (!from || !seen.insert(from).second)
        return;
    if (const auto* g = dynamic_cast<const GroupOutbound*>(from)) {
        for (const Outbound* m : g->members())
            reachable(m, seen);
    } else if (const auto* r = dynamic_cast<const RelayOutbound*>(from)) {
        for (const Outbound* m : r->members())
            reachable(m, seen);
    } else if (const auto* p = dynamic_cast<const protocol::ProxyOutbound*>(from)) {
        reachable(p->dialerProxy(), seen);
    }
}

}  // namespace

void linkDialerProxies(RunningConfig& config) {
    // A provider's proxy with a broken dialer does not refuse the profile (the provider's other
    // proxies still work): it is dialled through REJECT, so it fails every connection, and the
    // log says why.
    std::unordered_set<const Outbound*> fromProviders;
    for (const auto& [provider, proxies] : config.providerProxies)
        fromProviders.insert(proxies.begin(), proxies.end());
    const auto broken = [&](protocol::ProxyOutbound* p, const std::string& why) {
        const std::string what =
            "proxy '" + p->name() + "': dialer-proxy '" + p->dialerProxyName() + "' " + why;
        if (!fromProviders.count(p))
            throw ConfigError(what);
        config.warnings.push_back(what + ": it fails every connection");
        p->setDialerProxy(config.reject);
    };
    std::vector<protocol::ProxyOutbound*> dialled;
    for (const auto& owned : config.owned) {
        auto* p = dynamic_cast<protocol::ProxyOutbound*>(owned.get());
        if (!p || p->dialerProxyName().empty())
            continue;
        Outbound* via = config.find(p->dialerProxyName());
        if (!via) {
            broken(p, "is unknown");
            continue;
        }
        p->setDialerProxy(via);
        dialled.push_back(p);
    }
    for (protocol::ProxyOutbound* p : dialled) {
        std::unordered_set<const Outbound*> seen;
        reachable(p->dialerProxy(), seen);
        if (seen.count(p))
            broken(p, "leads back to it");
    }
}

}  // namespace clash
