/*
 * Turns a profile and its providers' contents into a running configuration: outbounds, groups,
 * GLOBAL and compiled rules. `owned` holds the outbounds, and the name map and the lists point
 * into it. Compiled rules name their target by its index in `ruleTargets`, so the outbounds must
 * be complete before rules are compiled. A rebuild after a provider refresh makes new outbounds
 * but keeps the old rules, which works because that list depends on the profile alone: DIRECT,
 * REJECT, own proxies, groups, GLOBAL. Errors in the profile throw, while a provider proxy that
 * cannot be used becomes a warning.
 */
#include "engine/running_config.h"
#include "config/config_error.h"

#include "engine/dialer_links.h"
#include "group/relay.h"
#include "outbound/direct.h"
#include "outbound/unsupported.h"

#include <unordered_set>

namespace clash {

namespace {

// Adds an outbound that rules can name and that is listed.
Outbound* addTarget(RunningConfig& rc, std::unique_ptr<Outbound> o) {
    // Taken before the move below empties `o`; the map and the lists do not own what they point
    // to.
    Outbound* raw = o.get();
    rc.byName[raw->name()] = raw;
    rc.ordered.push_back(raw);
    rc.ruleTargets.push_back(raw);
    rc.owned.push_back(std::move(o));
    return raw;
}

// Runs first in both kinds of build, which gives DIRECT index 0 and REJECT index 1 among the rule
// targets.
void addBuiltins(RunningConfig& rc) {
    auto direct = std::make_unique<DirectOutbound>();
    auto reject = std::make_unique<RejectOutbound>();
    rc.direct = addTarget(rc, std::move(direct));
    rc.reject = addTarget(rc, std::move(reject));
}

void addGlobal(RunningConfig& rc, const std::shared_ptr<const DelayBook>& book) {
    GroupSpec spec;
    spec.name = "GLOBAL";
    spec.kind = GroupKind::Select;
    // A copy of the list as it stands, so GLOBAL has to be added last to offer everything, and it
    // does not contain itself.
    std::vector<Outbound*> members(rc.ordered.begin(), rc.ordered.end());
    auto global = std::make_unique<GroupOutbound>(spec, std::move(members), book);
    rc.global = global.get();
    rc.groups.push_back(global.get());
    addTarget(rc, std::move(global));
}

// The proxy `spec` describes; one of a kind the factory does not build fails every connection.
std::unique_ptr<Outbound> makeProxy(const ProxySpec& spec, const OutboundFactory& factory) {
    std::unique_ptr<Outbound> o = factory ? factory(spec.node) : nullptr;
    if (!o)
        o = std::make_unique<UnsupportedOutbound>(spec.name, spec.type);
    return o;
}

// The providers' proxies, each provider's in its order; names the profile (or an earlier
// provider) already uses are left out, as is everything past the limit.
template <class Taken>
void addProviderProxies(RunningConfig& rc, const Profile& profile, const OutboundFactory& factory,
                        const ProviderContents& providers, const Taken& taken) {
    // Counts across providers, not per provider. With a limit of 100, a first provider that adds
    // 80 leaves room for 20 from the next.
    std::size_t total = 0;
    for (const ProxyProviderSettings& pp : profile.proxyProviders) {
        const std::string& provider = pp.source.name;
        // Made before the checks, so a provider with nothing loaded yet still has an entry, with
        // an empty list.
        auto& built = rc.providerProxies[provider];
        const auto it = providers.proxies.find(provider);
        if (it == providers.proxies.end() || !it->second)
            continue;
        for (const ProxySpec& spec : *it->second) {
            const std::string what = "proxy provider '" + provider + "': proxy '" + spec.name + "'";
            // Tested before the limit, so a duplicate takes no place in the count. Proxies added
            // below enter the name map, so a later provider's proxy of the same name is caught
            // here too.
            if (taken(spec.name)) {
                rc.warnings.push_back(what + " left out: the name is taken");
                continue;
            }
            if (total >= providers.maxProxies) {
                rc.warnings.push_back("proxy provider '" + provider + "': proxies past " +
                                      std::to_string(providers.maxProxies) + " left out");
                // Ends this provider alone; a later one with an unused name reaches the limit
                // itself and gets its own warning.
                break;
            }
            std::unique_ptr<Outbound> o;
            try {
                // A bad entry in downloaded content costs that one proxy, whereas the same error
                // in the profile's own proxies makes the whole build fail.
                o = makeProxy(spec, factory);
            } catch (const ConfigError& e) {
                rc.warnings.push_back(what + " left out: " + e.what());
                continue;
            }
            ++total;
            Outbound* raw = o.get();
            rc.byName[spec.name] = raw;
            // Listed but kept out of `ruleTargets`: a changing number of provider proxies there
            // would shift the indices of the groups behind them, and rules kept over a rebuild
            // would point at other targets.
            rc.ordered.push_back(raw);
            rc.owned.push_back(std::move(o));
            built.push_back(raw);
        }
    }
}

// Everything but the rules: outbounds, providers' proxies, groups and GLOBAL.
std::shared_ptr<RunningConfig> buildOutbounds(const Profile& profile,
                                              const std::shared_ptr<const DelayBook>& book,
                                              const RunningConfig* previous,
                                              const OutboundFactory& factory,
                                              const ProviderContents& providers) {
    auto rc = std::make_shared<RunningConfig>();
    addBuiltins(*rc);

    for (const ProxySpec& p : profile.proxies) {
        std::unique_ptr<Outbound> o = makeProxy(p, factory);
        if (std::string why = unsupportedReason(o.get(), p.type); !why.empty())
            rc->unsupported.emplace_back(p.name, std::move(why));
        rc->byName[p.name] = o.get();
        rc->owned.push_back(std::move(o));
    }

    // Groups: check members, then build in dependency order (members first), refusing loops.
    // Members name the profile's own proxies and groups: providers' proxies come through `use`.
    std::unordered_map<std::string, const GroupSpec*> specs;
    // Points into the profile, which outlives this call.
    for (const GroupSpec& g : profile.groups)
        specs[g.name] = &g;
    // At this point the name map holds the built-ins and the profile's own proxies, so a member
    // naming a provider's proxy, or GLOBAL, is refused. Groups are looked up in `specs`, since
    // none is built yet.
    for (const GroupSpec& g : profile.groups)
        for (const std::string& m : g.members)
            if (!rc->byName.count(m) && !specs.count(m))
                throw ConfigError("proxy group '" + g.name + "': unknown member '" + m + "'");

    for (const ProxySpec& p : profile.proxies) {
        rc->ordered.push_back(rc->byName.at(p.name));
        rc->ruleTargets.push_back(rc->byName.at(p.name));
    }
    addProviderProxies(*rc, profile, factory, providers, [&](const std::string& name) {
        // The groups and GLOBAL do not exist yet, so their names have to be reserved here;
        // otherwise a provider's proxy could take one and be overwritten in the name map.
        return rc->byName.count(name) > 0 || specs.count(name) > 0 || name == "GLOBAL";
    });

    // Marks for a depth-first walk: Visiting means the group is still waiting for its members, so
    // meeting it again is a loop. Done means it is built and can be used as it is, as when two
    // groups share a member.
    enum class Mark { None, Visiting, Done };
    std::unordered_map<std::string, Mark> marks;
    std::function<void(const GroupSpec&, std::vector<std::string>&)> build =
        [&](const GroupSpec& g, std::vector<std::string>& path) {
            // The recursion below may add marks, but references into an unordered_map stay valid
            // when it grows.
            Mark& mark = marks[g.name];
            if (mark == Mark::Done)
                return;
            if (mark == Mark::Visiting) {
                // If A has member B and B has member A, the path is A, B when A comes up again,
                // and the message ends in "A -> B -> A".
                std::string loop;
                for (const auto& n : path)
                    loop += n + " -> ";
                throw ConfigError("proxy groups form a loop: " + loop + g.name);
            }
            mark = Mark::Visiting;
            path.push_back(g.name);
            std::vector<Outbound*> members;
            for (const std::string& m : g.members) {
                // A member that is a group is built first, so that the lookup after it finds an
                // outbound.
                if (auto it = specs.find(m); it != specs.end())
                    build(*it->second, path);
                members.push_back(rc->byName.at(m));
            }
            // The group's own members come first, then the proxies of each provider in the order
            // `use` names them.
            for (const std::string& provider : g.use) {
                const auto& from = rc->providerProxies[provider];
                members.insert(members.end(), from.begin(), from.end());
            }
            path.pop_back();
            if (g.kind == GroupKind::Relay) {
                auto relay = std::make_unique<RelayOutbound>(g.name, std::move(members));
                rc->byName[g.name] = relay.get();
                rc->owned.push_back(std::move(relay));
                marks[g.name] = Mark::Done;
                return;
            }
            auto group = std::make_unique<GroupOutbound>(g, std::move(members), book);
            // The new group starts without the user's choice, so it is carried over from the group
            // of the same name, by name because the old outbounds belong to the old configuration.
            // A group that was of another kind before is passed over.
            if (previous && g.kind == GroupKind::Select) {
                if (auto* old = dynamic_cast<GroupOutbound*>(previous->find(g.name));
                    old && old->kind() == GroupKind::Select)
                    group->select(old->now());
            }
            rc->byName[g.name] = group.get();
            rc->owned.push_back(std::move(group));
            marks[g.name] = Mark::Done;
        };
    for (const GroupSpec& g : profile.groups) {
        std::vector<std::string> path;
        build(g, path);
    }

    // A second pass, because the walk builds members first. If A lists B as a member and stands
    // before it in the profile, B is built first, yet the lists keep A, B. Rule indices rely on
    // this order being the same at a rebuild.
    for (const GroupSpec& g : profile.groups) {
        Outbound* o = rc->byName.at(g.name);
        rc->ordered.push_back(o);
        rc->ruleTargets.push_back(o);
        // Relays are not GroupOutbound objects, so they must not reach the cast.
        if (g.kind != GroupKind::Relay)
            rc->groups.push_back(static_cast<GroupOutbound*>(o));
    }
    linkDialerProxies(*rc);
    addGlobal(*rc, book);
    // GLOBAL has no entry in the profile, so the walk above does not carry its choice over.
    if (previous && previous->global)
        rc->global->select(previous->global->now());
    return rc;
}

// A rule provider the caller has not supplied (a profile check, a test): it matches nothing.
class NoRules final : public RuleSource {
public:
    std::shared_ptr<const RuleSet> current() const override { return nullptr; }
};

std::shared_ptr<const RuleSet> compileRules(const Profile& profile, const RunningConfig& rc,
                                            const ProviderContents& providers) {
    std::unordered_map<std::string, std::shared_ptr<const RuleSource>> sources;
    // Providers the profile declares get a source even if the caller has none for them, so a rule
    // naming one still compiles. A name that is not declared is an error further down.
    for (const RuleProviderSettings& rp : profile.ruleProviders) {
        const auto it = providers.rules.find(rp.source.name);
        sources[rp.source.name] =
            it != providers.rules.end() ? it->second : std::make_shared<NoRules>();
    }
    auto rules = std::make_shared<RuleSet>();
    // Maps an outbound to its place in `ruleTargets`. With two own proxies and one group, the
    // proxies are 2 and 3, the group 4 and GLOBAL 5.
    std::unordered_map<const Outbound*, std::uint32_t> indexOf;
    for (std::uint32_t i = 0; i < rc.ruleTargets.size(); ++i)
        indexOf[rc.ruleTargets[i]] = i;
    for (const RuleSpec& r : profile.rules) {
        // Counts from one in messages: index 4 is reported as "rule 5".
        auto where = [&r] { return "rule " + std::to_string(r.index + 1) + " (" + r.type + ")"; };
        RuleType type{};
        if (!ruleTypeFromText(r.type, type))
            throw ConfigError(where() + ": unsupported rule type");
        const Outbound* target = rc.find(r.target);
        const auto index = target ? indexOf.find(target) : indexOf.end();
        // Also refuses an outbound that exists but is not a rule target, such as a provider's
        // proxy.
        if (index == indexOf.end())
            throw ConfigError(where() + ": unknown target '" + r.target + "'");
        try {
            if (type == RuleType::RuleSet) {
                const auto source = sources.find(r.payload);
                if (source == sources.end())
                    throw ConfigError("unknown rule provider '" + r.payload + "'");
                rules->addRuleSet(r.payload, source->second, index->second, r.noResolve);
            } else {
                rules->add(type, r.payload, index->second, r.noResolve);
            }
        } catch (const ConfigError& e) {
            // Errors from the payload do not say which rule they belong to, so its position and
            // type are put in front.
            throw ConfigError(where() + ": " + e.what());
        }
    }
    rules->finish();
    return rules;
}

}  // namespace

// The configuration without a profile: DIRECT, REJECT and a GLOBAL over those two. Its rule set is
// empty but present, so `rules` is not null.
std::shared_ptr<RunningConfig> emptyRunningConfig(std::shared_ptr<const DelayBook> book) {
    auto rc = std::make_shared<RunningConfig>();
    addBuiltins(*rc);
    addGlobal(*rc, book);
    auto rules = std::make_shared<RuleSet>();
    rules->finish();
    rc->rules = std::move(rules);
    return rc;
}

std::shared_ptr<RunningConfig> buildRunningConfig(const Profile& profile,
                                                  std::shared_ptr<const DelayBook> book,
                                                  std::shared_ptr<const GeoIp> geo,
                                                  const RunningConfig* previous,
                                                  const OutboundFactory& factory,
                                                  const ProviderContents& providers) {
    auto rc = buildOutbounds(profile, book, previous, factory, providers);
    rc->geo = std::move(geo);
    // Needs the finished list of rule targets, so it cannot run before buildOutbounds.
    rc->rules = compileRules(profile, *rc, providers);
    return rc;
}

std::shared_ptr<RunningConfig> rebuildWithProviders(const Profile& profile,
                                                    const RunningConfig& current,
                                                    std::shared_ptr<const DelayBook> book,
                                                    const OutboundFactory& factory,
                                                    const ProviderContents& providers) {
    auto rc = buildOutbounds(profile, book, &current, factory, providers);
    rc->geo = current.geo;
    // The compiled rules are shared, not compiled again. Their indices fit as long as `profile`
    // has the same proxies and groups in the same order as the one `current` was built from.
    rc->rules = current.rules;
    return rc;
}

}  // namespace clash
