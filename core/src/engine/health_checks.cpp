#include "engine/health_checks.h"

#include "engine/engine.h"
#include "group/relay.h"
#include "group/selection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

namespace clash {

void startDueHealthChecks(const std::shared_ptr<const RunningConfig>& config, asio::io_context& ioc,
                          const std::shared_ptr<const Clock>& clock,
                          const std::shared_ptr<DelayBook>& book, std::function<void()> changed) {
    const auto now = clock->steadyNow();
    for (GroupOutbound* g : config->groups) {
        const GroupSpec& spec = g->spec();
        if (spec.kind == GroupKind::Select || spec.url.empty())
            continue;
        if (!healthCheckDue(g->lastCheck(), now, spec.interval))
            continue;
        g->setLastCheck(now);
        for (Outbound* m : g->members()) {
            // The configuration, clock and book travel with the check: a profile switch or the
            // engine going away while it runs leaves them valid.
            asio::co_spawn(
                asio::make_strand(ioc),
                [config, g, m, url = spec.url, timeout = spec.timeout, clock, book,
                 changed]() -> asio::awaitable<void> {
                    const int d = co_await measureDelay(*m, url, timeout, *clock);
                    book->record(m->name(), {clock->systemNow(), d});
                    g->refresh();
                    changed();
                },
                asio::detached);
        }
    }
}

ProxyInfo proxyInfo(const Outbound& o, const DelayBook& book) {
    ProxyInfo p;
    p.name = o.name();
    p.type = std::string(o.typeName());
    p.udp = o.supportsUdp();
    p.history = book.history(o.name());
    if (const auto* g = dynamic_cast<const GroupOutbound*>(&o)) {
        p.isGroup = true;
        p.now = g->now();
        p.all = g->memberNames();
    } else if (const auto* r = dynamic_cast<const RelayOutbound*>(&o)) {
        p.isGroup = true;  // the chain, in order; a relay has no choice to show
        p.all = r->memberNames();
    }
    return p;
}

}  // namespace clash
