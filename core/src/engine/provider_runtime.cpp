/*
 * Ties a profile's providers to the configuration in force. load() makes a provider set, builds a
 * configuration from its contents and installs it; when the set reports new proxies, rebuild()
 * does the same with the rules already compiled. Both hold the mutex from reading the current
 * configuration to installing the next, so neither can overwrite the other's result. The other
 * methods copy the set's shared pointer under the mutex and work on the copy, which keeps the set
 * alive across a suspension or a new load.
 */
#include "engine/provider_runtime.h"

#include "engine/health_checks.h"
#include "provider/provider_set.h"

#include <yaml-cpp/yaml.h>  // copies the profile's nodes: their copy is defined inline there

namespace clash {

namespace {

// What the profile's own proxies are measured with when their provider names no address.
constexpr const char* kDefaultTestUrl = "https://www.gstatic.com/generate_204";

std::vector<ProxyInfo> infos(const std::vector<Outbound*>& outbounds, const DelayBook& book) {
    std::vector<ProxyInfo> out;
    out.reserve(outbounds.size());
    for (const Outbound* o : outbounds)
        out.push_back(proxyInfo(*o, book));
    return out;
}

// The profile's own proxies as `config` built them, DIRECT and REJECT first.
std::vector<Outbound*> ownProxies(const RunningConfig& config, bool withBuiltins) {
    std::vector<Outbound*> out;
    // Providers' proxies are not among the rule targets, so they do not show up here.
    for (Outbound* o : config.ruleTargets) {
        if (dynamic_cast<const GroupOutbound*>(o))
            continue;
        // Told apart by pointer, not by name. The health check leaves these two out, while the
        // listing shows them.
        if (!withBuiltins && (o == config.direct || o == config.reject))
            continue;
        out.push_back(o);
    }
    return out;
}

}  // namespace

ProviderRuntime::ProviderRuntime(ProviderRuntimeHooks hooks) : hooks_(std::move(hooks)) {}

// Gathers what the set holds right now, by provider name, in the form the configuration builder
// takes. The limit on provider proxies travels with it.
ProviderContents ProviderRuntime::contentsOf(const ProviderSet& set) const {
    ProviderContents c;
    for (const auto& p : set.proxyProviders())
        c.proxies[p->name()] = p->proxies();
    for (const auto& r : set.ruleProviders())
        c.rules[r->name()] = r->rules();
    c.maxProxies = hooks_.profile.maxProviderProxies;
    return c;
}

void ProviderRuntime::logBuild(const RunningConfig& config, bool withProfileProxies) const {
    if (!hooks_.log)
        return;
    // Only a load reports these: the profile's own proxies are the same at a rebuild, and the
    // warnings would repeat with each refresh. The builder's warnings below concern provider
    // proxies, which can differ each time.
    if (withProfileProxies)
        for (const auto& [name, type] : config.unsupported)
            hooks_.log(LogLevel::Warning, "proxy '" + name + "': type '" + type +
                                              "' is not supported, it fails every connection");
    for (const auto& w : config.warnings)
        hooks_.log(LogLevel::Warning, w);
}

void ProviderRuntime::load(const Profile& profile, const std::filesystem::path& home,
                           const std::filesystem::path& profileFile,
                           std::shared_ptr<const GeoIp> geo) {
    ProviderSetOptions options;
    options.home = home;
    options.profileFile = profileFile;
    options.context =
        ProviderContext{hooks_.ioc->get_executor(), hooks_.clock, hooks_.log, hooks_.fetch};
    options.factory = hooks_.factory;
    options.yaml = hooks_.yaml;
    options.limits = hooks_.profile;
    // The set is made and its kept copies are read before the lock is taken and before a member
    // changes, so an exception here leaves the old set and configuration in place.
    auto set = std::make_shared<ProviderSet>(profile, std::move(options));
    set->loadKeptCopies();

    // A copy for later rebuilds, which need the outbound side of the profile but not its rules.
    auto shape = std::make_shared<Profile>();
    shape->proxies = profile.proxies;
    shape->groups = profile.groups;
    shape->proxyProviders = profile.proxyProviders;
    shape->ruleProviders = profile.ruleProviders;

    std::lock_guard lock(mutex_);
    const auto previous = hooks_.config();
    auto next = buildRunningConfig(profile, hooks_.book, std::move(geo), previous.get(),
                                   hooks_.factory, contentsOf(*set));
    logBuild(*next, true);
    // Reached only when the build did not throw. The set and the profile are replaced after it,
    // under the same lock, so a rebuild sees all three from one load.
    hooks_.install(std::move(next));
    set_ = set;
    profile_ = std::move(shape);
    // The callback belongs to the set, so a shared pointer captured in it would keep the set alive
    // through itself. The weak one also lets a late call end quietly once the set is gone.
    set->onProxiesChanged([this, weak = std::weak_ptr<ProviderSet>(set)] {
        if (const auto s = weak.lock())
            rebuild(s.get());
    });
    // Comes last, so that a download that completes finds the callback registered and the new set
    // in place.
    set->startDueRefreshes();
}

void ProviderRuntime::rebuild(const ProviderSet* from) {
    std::lock_guard lock(mutex_);
    // Compared by address: after a second load, a call from the first set finds another pointer in
    // set_ and stops, so old proxies are not built into the new profile.
    if (set_.get() != from || !profile_)
        return;  // a refresh of a profile that has been replaced since
    try {
        // The configuration in force supplies the rules, the geo data and the choices made in
        // select groups.
        auto next = rebuildWithProviders(*profile_, *hooks_.config(), hooks_.book, hooks_.factory,
                                         contentsOf(*set_));
        logBuild(*next, false);
        hooks_.install(std::move(next));
    } catch (const std::exception& e) {
        // install() was not reached if the build threw, so the earlier configuration goes on
        // serving. The error ends here as a log line, not in the refresh that called.
        if (hooks_.log)
            hooks_.log(LogLevel::Error,
                       std::string("the proxy providers' new proxies are not in use: ") + e.what());
    }
}

void ProviderRuntime::tick() {
    std::shared_ptr<ProviderSet> set;
    {
        std::lock_guard lock(mutex_);
        set = set_;
        if (set)
            set->startDueRefreshes();
    }
    // Outside the lock: the checks work on the local pointer and the hooks, not on the fields the
    // mutex guards.
    if (set)
        startDueProviderChecks(hooks_.config(), *set, *hooks_.ioc, hooks_.clock, hooks_.book,
                               hooks_.changed);
}

std::vector<ProxyProviderInfo> ProviderRuntime::proxyProviders() const {
    std::shared_ptr<ProviderSet> set;
    {
        std::lock_guard lock(mutex_);
        set = set_;
    }
    // Read separately from the set, so a load in between can make the two differ. That is why a
    // provider is looked up below, and listed without proxies when the configuration does not have
    // it.
    const auto config = hooks_.config();
    std::vector<ProxyProviderInfo> out;
    // The profile's own proxies are listed first, even while there is no provider set.
    ProxyProviderInfo own;
    own.name = kCompatibleName;
    own.vehicleType = "Compatible";
    own.proxies = infos(ownProxies(*config, true), *hooks_.book);
    out.push_back(std::move(own));
    if (!set)
        return out;
    for (const auto& p : set->proxyProviders()) {
        ProxyProviderInfo info;
        info.name = p->name();
        info.vehicleType = std::string(vehicleName(p->source().vehicle));
        if (const auto it = config->providerProxies.find(p->name());
            it != config->providerProxies.end())
            info.proxies = infos(it->second, *hooks_.book);
        info.updatedAt = p->updatedAt();
        out.push_back(std::move(info));
    }
    return out;
}

std::vector<RuleProviderInfo> ProviderRuntime::ruleProviders() const {
    std::shared_ptr<ProviderSet> set;
    {
        std::lock_guard lock(mutex_);
        set = set_;
    }
    std::vector<RuleProviderInfo> out;
    if (!set)
        return out;
    for (const auto& r : set->ruleProviders()) {
        RuleProviderInfo info;
        info.name = r->name();
        info.behavior = std::string(behaviorName(r->behavior()));
        info.vehicleType = std::string(vehicleName(r->source().vehicle));
        info.ruleCount = r->ruleCount();
        info.updatedAt = r->updatedAt();
        out.push_back(std::move(info));
    }
    return out;
}

boost::asio::awaitable<ProviderOutcome> ProviderRuntime::refresh(ProviderKind kind,
                                                                 std::string name) {
    std::shared_ptr<ProviderSet> set;
    {
        std::lock_guard lock(mutex_);
        set = set_;
    }
    std::shared_ptr<Provider> provider;
    if (set && kind == ProviderKind::Proxy)
        provider = set->proxyProvider(name);
    else if (set)
        provider = set->ruleProvider(name);
    // "default" with the proxy kind gives found and no error, while another name that matches no
    // provider gives not found.
    if (!provider) {
        // The profile's own proxies come with the profile: nothing to fetch.
        co_return ProviderOutcome{kind == ProviderKind::Proxy && name == kCompatibleName, {}};
    }
    ProviderOutcome out;
    out.found = true;
    out.error = co_await provider->refresh();
    co_return out;
}

// A check made on request: it does not look at whether the provider's checks are enabled, lazy or
// due, and leaves the time of its last timed check alone. It completes when all members have been
// measured.
boost::asio::awaitable<ProviderOutcome> ProviderRuntime::healthCheck(std::string name) {
    std::shared_ptr<ProviderSet> set;
    {
        std::lock_guard lock(mutex_);
        set = set_;
    }
    const auto config = hooks_.config();
    std::vector<Outbound*> members;
    std::string url = kDefaultTestUrl;
    std::chrono::milliseconds timeout{5000};
    if (name == kCompatibleName) {
        members = ownProxies(*config, false);
    } else {
        const auto provider = set ? set->proxyProvider(name) : nullptr;
        if (!provider)
            co_return ProviderOutcome{};
        if (!provider->healthCheck().url.empty())
            url = provider->healthCheck().url;
        // Taken from the provider even when the address stays the default one; the 5000 ms above
        // serve the profile's own proxies.
        timeout = provider->healthCheck().timeout;
        if (const auto it = config->providerProxies.find(name); it != config->providerProxies.end())
            members = it->second;
    }
    // A provider without an entry in the configuration leaves `members` empty: checkMembers
    // returns at once and the outcome is still found.
    co_await checkMembers(config, std::move(members), url, timeout, *hooks_.ioc, hooks_.clock,
                          hooks_.book, hooks_.changed);
    co_return ProviderOutcome{true, {}};
}

boost::asio::awaitable<void> ProviderRuntime::waitForFirstRefreshes(
    std::chrono::milliseconds bound) {
    std::shared_ptr<ProviderSet> set;
    {
        std::lock_guard lock(mutex_);
        set = set_;
    }
    if (set)
        co_await set->waitForFirstRefreshes(bound);
}

}  // namespace clash
