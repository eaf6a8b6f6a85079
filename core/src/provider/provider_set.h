// The providers of one loaded profile: made from its sections with their files placed inside
// the home directory, their kept copies read at load, the downloads due started (at load and on
// the engine's tick), and what they hold handed to the configuration builder.
#pragma once

#include "config/profile.h"
#include "config/yaml_limits.h"
#include "provider/proxy_provider.h"
#include "provider/rule_provider.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace clash {

struct ProviderSetOptions {
    std::filesystem::path home;
    std::filesystem::path profileFile;  // the profile being loaded, resolved
    ProviderContext context;
    OutboundFactory factory;
    YamlLimits yaml;
    ProfileLimits limits;
};

class ProviderSet {
public:
    // Throws ConfigError naming the provider when its path lies outside the home directory, when
    // a download would overwrite a file of the program's own (config.yaml, lumora.json,
    // Country.mmdb, cloud_config_cache.json, the profiles folder, the profile itself), or when
    // two providers would share a file and one of them downloads.
    ProviderSet(const Profile& profile, ProviderSetOptions options);

    // At load: reads every kept copy (no network).
    void loadKeptCopies();
    // Runs after any proxy provider's refresh took new proxies.
    void onProxiesChanged(std::function<void()> changed);

    // Starts the refreshes that are due (the first downloads at load, the intervals later). The
    // caller keeps calls from overlapping.
    void startDueRefreshes();
    // Returns once the refreshes begun by the first startDueRefreshes() have ended, or after
    // `bound`.
    boost::asio::awaitable<void> waitForFirstRefreshes(std::chrono::milliseconds bound);

    const std::vector<std::shared_ptr<ProxyProvider>>& proxyProviders() const { return proxies_; }
    const std::vector<std::shared_ptr<RuleProvider>>& ruleProviders() const { return rules_; }
    std::shared_ptr<ProxyProvider> proxyProvider(const std::string& name) const;
    std::shared_ptr<RuleProvider> ruleProvider(const std::string& name) const;

private:
    ProviderSetOptions options_;
    std::vector<std::shared_ptr<ProxyProvider>> proxies_;
    std::vector<std::shared_ptr<RuleProvider>> rules_;
    Completion::Strand strand_;
    // The first refreshes: how many still run, and who waits for them (on strand_).
    std::shared_ptr<std::size_t> firstLeft_;
    std::shared_ptr<Completion> firstDone_;
    bool started_ = false;
};

}  // namespace clash
