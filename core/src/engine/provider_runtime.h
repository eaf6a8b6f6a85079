// The engine's side of a profile's providers: the set made at each load, the configuration
// built again whenever a proxy provider brings new proxies (the compiled rules kept), the
// timer's refreshes and health checks, and what the controller asks of providers.
#pragma once

#include "common/clock.h"
#include "config/profile.h"
#include "config/yaml_limits.h"
#include "engine/engine_api.h"
#include "engine/running_config.h"
#include "provider/fetch.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

namespace clash {

class ProviderSet;

struct ProviderRuntimeHooks {
    asio::io_context* ioc = nullptr;
    std::shared_ptr<const Clock> clock;
    std::shared_ptr<DelayBook> book;
    OutboundFactory factory;
    YamlLimits yaml;
    ProfileLimits profile;
    FetchLimits fetch;
    std::function<void(LogLevel, std::string)> log;
    std::function<std::shared_ptr<const RunningConfig>()> config;
    // Puts a configuration in force (and tells listings it changed).
    std::function<void(std::shared_ptr<const RunningConfig>)> install;
    // A delay was recorded: listings are stale.
    std::function<void()> changed;
};

class ProviderRuntime {
public:
    explicit ProviderRuntime(ProviderRuntimeHooks hooks);

    // Builds the configuration of `profile` (read from `profileFile`) over its providers, with
    // their kept copies read, and puts it in force; then starts the downloads that are due.
    // Throws ConfigError as buildRunningConfig does, or for a provider's path; nothing changes
    // then.
    void load(const Profile& profile, const std::filesystem::path& home,
              const std::filesystem::path& profileFile, std::shared_ptr<const GeoIp> geo);

    // The engine's tick: refreshes and health checks that are due.
    void tick();

    std::vector<ProxyProviderInfo> proxyProviders() const;
    std::vector<RuleProviderInfo> ruleProviders() const;
    boost::asio::awaitable<ProviderOutcome> refresh(ProviderKind kind, std::string name);
    boost::asio::awaitable<ProviderOutcome> healthCheck(std::string name);
    boost::asio::awaitable<void> waitForFirstRefreshes(std::chrono::milliseconds bound);

    // The name of the provider that lists the profile's own proxies.
    static constexpr const char* kCompatibleName = "default";

private:
    ProviderContents contentsOf(const ProviderSet& set) const;
    // A proxy provider of `from` took new proxies.
    void rebuild(const ProviderSet* from);
    void logBuild(const RunningConfig& config, bool withProfileProxies) const;

    ProviderRuntimeHooks hooks_;
    mutable std::mutex mutex_;  // loads and rebuilds, one at a time; the fields below
    std::shared_ptr<ProviderSet> set_;
    std::shared_ptr<const Profile> profile_;  // without its rules: they stay compiled
};

}  // namespace clash
