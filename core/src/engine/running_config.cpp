#include "engine/running_config.h"
#include "config/config_error.h"

#include "engine/dialer_links.h"
#include "group/relay.h"
#include "outbound/direct.h"

#include <unordered_set>

namespace clash {

namespace {

void addBuiltins(RunningConfig& rc) {
    auto direct = std::make_unique<DirectOutbound>();
    auto reject = std::make_unique<RejectOutbound>();
    rc.direct = direct.get();
    rc.reject = reject.get();
    rc.byName["DIRECT"] = direct.get();
    rc.byName["REJECT"] = reject.get();
    rc.ordered.push_back(direct.get());
    rc.ordered.push_back(reject.get());
    rc.owned.push_back(std::move(direct));
    rc.owned.push_back(std::move(reject));
}

void addGlobal(RunningConfig& rc, const std::shared_ptr<const DelayBook>& book) {
    GroupSpec spec;
    spec.name = "GLOBAL";
    spec.kind = GroupKind::Select;
    std::vector<Outbound*> members(rc.ordered.begin(), rc.ordered.end());
    auto global = std::make_unique<GroupOutbound>(spec, std::move(members), book);
    rc.global = global.get();
    rc.groups.push_back(global.get());
    rc.byName["GLOBAL"] = global.get();
    rc.ordered.push_back(global.get());
    rc.owned.push_back(std::move(global));
}

}  // namespace

std::shared_ptr<RunningConfig> emptyRunningConfig(std::shared_ptr<const DelayBook> book) {
    auto rc = std::make_shared<RunningConfig>();
    addBuiltins(*rc);
    addGlobal(*rc, book);
    rc->rules.finish();
    return rc;
}

std::shared_ptr<RunningConfig> buildRunningConfig(const Profile& profile,
                                                  std::shared_ptr<const DelayBook> book,
                                                  std::shared_ptr<const GeoIp> geo,
                                                  const RunningConfig* previous,
                                                  const OutboundFactory& factory) {
    auto rc = std::make_shared<RunningConfig>();
    rc->geo = std::move(geo);
    addBuiltins(*rc);

    for (const ProxySpec& p : profile.proxies) {
        std::unique_ptr<Outbound> o = factory ? factory(p.node) : nullptr;
        if (!o)
            throw ConfigError("proxy '" + p.name + "': unsupported type '" + p.type + "'");
        rc->byName[p.name] = o.get();
        rc->owned.push_back(std::move(o));
    }

    // Groups: check members, then build in dependency order (members first), refusing loops.
    std::unordered_map<std::string, const GroupSpec*> specs;
    for (const GroupSpec& g : profile.groups)
        specs[g.name] = &g;
    for (const GroupSpec& g : profile.groups)
        for (const std::string& m : g.members)
            if (!rc->byName.count(m) && !specs.count(m))
                throw ConfigError("proxy group '" + g.name + "': unknown member '" + m + "'");

    enum class Mark { None, Visiting, Done };
    std::unordered_map<std::string, Mark> marks;
    std::function<void(const GroupSpec&, std::vector<std::string>&)> build =
        [&](const GroupSpec& g, std::vector<std::string>& path) {
            Mark& mark = marks[g.name];
            if (mark == Mark::Done)
                return;
            if (mark == Mark::Visiting) {
                std::string loop;
                for (const auto& n : path)
                    loop += n + " -> ";
                throw ConfigError("proxy groups form a loop: " + loop + g.name);
            }
            mark = Mark::Visiting;
            path.push_back(g.name);
            std::vector<Outbound*> members;
            for (const std::string& m : g.members) {
                if (auto it = specs.find(m); it != specs.end())
                    build(*it->second, path);
                members.push_back(rc->byName.at(m));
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

    for (const ProxySpec& p : profile.proxies)
        rc->ordered.push_back(rc->byName.at(p.name));
    for (const GroupSpec& g : profile.groups) {
        Outbound* o = rc->byName.at(g.name);
        rc->ordered.push_back(o);
        if (g.kind != GroupKind::Relay)
            rc->groups.push_back(static_cast<GroupOutbound*>(o));
    }
    linkDialerProxies(*rc);
    addGlobal(*rc, book);
    if (previous && previous->global)
        rc->global->select(previous->global->now());

    std::unordered_map<const Outbound*, std::uint32_t> indexOf;
    for (std::uint32_t i = 0; i < rc->ordered.size(); ++i)
        indexOf[rc->ordered[i]] = i;
    for (const RuleSpec& r : profile.rules) {
        auto where = [&r] { return "rule " + std::to_string(r.index + 1) + " (" + r.type + ")"; };
        RuleType type{};
        if (!ruleTypeFromText(r.type, type))
            throw ConfigError(where() + ": unsupported rule type");
        Outbound* target = rc->find(r.target);
        if (!target)
            throw ConfigError(where() + ": unknown target '" + r.target + "'");
        try {
            rc->rules.add(type, r.payload, indexOf.at(target), r.noResolve);
        } catch (const ConfigError& e) {
            throw ConfigError(where() + ": " + e.what());
        }
    }
    rc->rules.finish();
    return rc;
}

}  // namespace clash
