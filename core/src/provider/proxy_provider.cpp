/*
 * Turns YAML text into a list of proxies in two steps: check() parses it into the pending fields,
 * and take() publishes it. Readers receive a shared pointer to a constant list, so one they
 * already hold stays unchanged when a refresh brings another. The pending fields need no lock
 * because both steps run in sequence, while stateMutex_ guards what other threads read or set.
 */
#include "provider/proxy_provider.h"

#include "config/config_error.h"
#include "config/yaml_guard.h"
#include "outbound/outbound.h"
#include "outbound/unsupported.h"

#include <yaml-cpp/yaml.h>

#include <unordered_set>

namespace clash {

// The base class is built first and copies spec.source, so moving `spec` into spec_ afterwards is
// fine.
ProxyProvider::ProxyProvider(ProxyProviderSettings spec, std::filesystem::path file,
                             ProviderContext context, OutboundFactory factory,
                             YamlLimits yamlLimits, std::size_t maxProxies)
    : Provider("proxy provider", spec.source, std::move(file), std::move(context)),
      spec_(std::move(spec)),
      factory_(std::move(factory)),
      yamlLimits_(yamlLimits),
      maxProxies_(maxProxies) {}

std::string ProxyProvider::check(std::string_view text) {
    try {
        const YAML::Node root = loadBoundedYaml(text, yamlLimits_);
        if (!root || !root.IsMap())
            return "the content is not a YAML mapping with a proxies list";
        const YAML::Node list = root["proxies"];
        if (!list || !list.IsSequence())
            return "the content has no proxies list";
        std::unordered_set<std::string> taken;
        auto proxies = parseProxyList(list, maxProxies_, taken);
        // Refusing an empty list keeps a refresh from wiping out the proxies in use.
        if (proxies.empty())
            return "the proxies list is empty";
        // An unsupported proxy does not refuse the content. The reasons are held until take(), so
        // they are logged only for content that is put to use.
        std::vector<std::pair<std::string, std::string>> unsupported;
        for (const ProxySpec& p : proxies) {
            // The outbound is built only to see that it can be; the configuration builds its own.
            const auto built = factory_ ? factory_(p.node) : nullptr;
            if (std::string why = unsupportedReason(built.get(), p.type); !why.empty())
                unsupported.emplace_back(p.name, std::move(why));
        }
        pending_ = std::make_shared<const std::vector<ProxySpec>>(std::move(proxies));
        pendingUnsupported_ = std::move(unsupported);
        return {};
    } catch (const ConfigError& e) {
        return e.what();
    }
}

std::string ProxyProvider::take() {
    // Counted before the move empties pending_; each take() therefore needs a successful check()
    // before it.
    const std::size_t count = pending_ ? pending_->size() : 0;
    {
        std::lock_guard lock(stateMutex_);
        proxies_ = std::move(pending_);
    }
    for (const auto& [name, why] : pendingUnsupported_)
        log(LogLevel::Warning, "proxy '" + name + "': " + why + ", it fails every connection");
    pendingUnsupported_.clear();
    return std::to_string(count) + (count == 1 ? " proxy" : " proxies");
}

void ProxyProvider::afterRefresh() {
    std::function<void()> changed;
    {
        std::lock_guard lock(stateMutex_);
        changed = changed_;
    }
    // Called without the lock, since the callback may well ask for proxies(), which takes the same
    // non-recursive mutex.
    if (changed)
        changed();
}

std::shared_ptr<const std::vector<ProxySpec>> ProxyProvider::proxies() const {
    std::lock_guard lock(stateMutex_);
    return proxies_;
}

void ProxyProvider::onChange(std::function<void()> changed) {
    std::lock_guard lock(stateMutex_);
    changed_ = std::move(changed);
}

std::optional<std::chrono::steady_clock::time_point> ProxyProvider::lastCheck() const {
    std::lock_guard lock(stateMutex_);
    return lastCheck_;
}

std::uint64_t ProxyProvider::usesAtLastCheck() const {
    std::lock_guard lock(stateMutex_);
    return usesAtCheck_;
}

// Both values change under one lock; until the first call there is no time and the uses are 0.
void ProxyProvider::setLastCheck(std::chrono::steady_clock::time_point t, std::uint64_t uses) {
    std::lock_guard lock(stateMutex_);
    lastCheck_ = t;
    usesAtCheck_ = uses;
}

}  // namespace clash
