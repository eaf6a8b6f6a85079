/*
 * Runs the timed delay checks of groups and proxy providers, and fills in what a listing shows of
 * one outbound. The two start functions decide what is due, note the time and spawn checkMembers
 * detached, so they return before a delay is known. checkMembers measures its members side by
 * side, writes the results to the delay book and has the groups refresh. proxyInfo later reads the
 * same book by outbound name. The running configuration is passed along as a shared pointer, since
 * it owns the outbounds behind the raw member pointers.
 */
#include "engine/health_checks.h"

#include "engine/engine.h"
#include "group/relay.h"
#include "group/selection.h"
#include "provider/completion.h"
#include "provider/provider_set.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace clash {

asio::awaitable<void> checkMembers(std::shared_ptr<const RunningConfig> config,
                                   std::vector<Outbound*> members, std::string url,
                                   std::chrono::milliseconds timeout, asio::io_context& ioc,
                                   std::shared_ptr<const Clock> clock,
                                   std::shared_ptr<DelayBook> book, std::function<void()> changed) {
    // With no members nothing would count down to finish(), and the wait at the end would not
    // return.
    if (members.empty())
        co_return;
    // The countdown and the wait share this strand, so the plain counter in `left` needs no lock
    // or atomic.
    const Completion::Strand strand = asio::make_strand(ioc.get_executor());
    auto left = std::make_shared<std::size_t>(members.size());
    auto done = std::make_shared<Completion>(strand);
    for (Outbound* m : members) {
        // The configuration, clock and book travel with the check: a profile switch or the
        // engine going away while it runs leaves them valid.
        asio::co_spawn(
            asio::make_strand(ioc),
            [config, m, url, timeout, clock, book, changed, strand, left,
             done]() -> asio::awaitable<void> {
                const int d = co_await measureDelay(*m, url, timeout, *clock);
                book->record(m->name(), {clock->systemNow(), d}, url);
                // Comes after record(), so the groups refresh with the new delay already in the
                // book. The groups of the whole configuration are asked, not just those holding
                // this member.
                for (GroupOutbound* g : config->groups)
                    g->refresh();
                changed();
                // Members finish on strands of their own, so the decrement is posted to the shared
                // one. With three members the count goes 3, 2, 1, 0, and the last one to arrive
                // finishes the wait.
                asio::post(strand, [left, done] {
                    if (--*left == 0)
                        done->finish();
                });
            },
            asio::detached);
    }
    // Named, not a temporary of the co_await expression: GCC 12 destroys some of those twice.
    auto wait = [done]() -> asio::awaitable<void> { co_await done->wait(); };
    co_await asio::co_spawn(strand, std::move(wait), asio::use_awaitable);
}

void startDueHealthChecks(const std::shared_ptr<const RunningConfig>& config, asio::io_context& ioc,
                          const std::shared_ptr<const Clock>& clock,
                          const std::shared_ptr<DelayBook>& book, std::function<void()> changed) {
    const auto now = clock->steadyNow();
    for (GroupOutbound* g : config->groups) {
        const GroupSpec& spec = g->spec();
        // Select groups and groups without a test address get no timed check.
        if (spec.kind == GroupKind::Select || spec.url.empty())
            continue;
        const auto last = g->lastCheck();
        if (!healthCheckDue(last, now, spec.interval))
            continue;
        // The first check always runs; a lazy group's later ones wait for it to be used.
        if (last && spec.lazy && !g->usedSinceLastCheck())
            continue;
        // Set before the check is spawned, so a tick that comes while it is still running sees the
        // new time. It has to follow the usedSinceLastCheck() test above, which refers to the
        // previous check.
        g->setLastCheck(now);
        asio::co_spawn(
            ioc,
            checkMembers(config, g->members(), spec.url, spec.timeout, ioc, clock, book, changed),
            asio::detached);
    }
}

void startDueProviderChecks(const std::shared_ptr<const RunningConfig>& config,
                            const ProviderSet& providers, asio::io_context& ioc,
                            const std::shared_ptr<const Clock>& clock,
                            const std::shared_ptr<DelayBook>& book, std::function<void()> changed) {
    const auto now = clock->steadyNow();
    for (const auto& p : providers.proxyProviders()) {
        const HealthCheckSettings& hc = p->healthCheck();
        if (!hc.enable || hc.url.empty())
            continue;
        const auto last = p->lastCheck();
        if (!healthCheckDue(last, now, hc.interval))
            continue;
        // The groups over the provider are what carries its proxies' connections.
        std::uint64_t uses = 0;
        // Adds up the uses of the groups that name this provider. Two groups with 3 and 4 uses
        // give 7; if the sum is still 7 when the next check is due, a lazy provider is passed
        // over.
        for (const GroupOutbound* g : config->groups) {
            const auto& use = g->spec().use;
            if (std::find(use.begin(), use.end(), p->name()) != use.end())
                uses += g->uses();
        }
        if (last && hc.lazy && uses == p->usesAtLastCheck())
            continue;
        // The sum is stored with the time, as the figure the next lazy test compares against.
        p->setLastCheck(now, uses);
        const auto it = config->providerProxies.find(p->name());
        if (it == config->providerProxies.end())
            continue;
        asio::co_spawn(
            ioc, checkMembers(config, it->second, hc.url, hc.timeout, ioc, clock, book, changed),
            asio::detached);
    }
}

ProxyInfo proxyInfo(const Outbound& o, const DelayBook& book) {
    ProxyInfo p;
    p.name = o.name();
    p.type = std::string(o.typeName());
    p.udp = o.supportsUdp();
    p.history = book.history(o.name());
    // An outbound that is neither a group nor a relay keeps the defaults of the group fields.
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
