// A proxy provider: a `proxies` list downloaded or read from a file, each entry checked as the
// profile's own proxies are (a malformed one refuses the whole content, naming it; one of a kind
// the core does not build is kept and fails its connections). Groups take these proxies through
// `use`; the engine builds its configuration again whenever a refresh brings new ones.
#pragma once

#include "config/profile.h"
#include "config/yaml_limits.h"
#include "provider/provider.h"

#include <functional>
#include <memory>
#include <vector>

namespace YAML {
class Node;
}

namespace clash {

class Outbound;
using OutboundFactory = std::function<std::unique_ptr<Outbound>(const YAML::Node&)>;

class ProxyProvider final : public Provider {
public:
    ProxyProvider(ProxyProviderSettings spec, std::filesystem::path file, ProviderContext context,
                  OutboundFactory factory, YamlLimits yamlLimits, std::size_t maxProxies);

    // nullptr until content was taken.
    std::shared_ptr<const std::vector<ProxySpec>> proxies() const;
    const HealthCheckSettings& healthCheck() const { return spec_.healthCheck; }
    // Runs after a refresh took new proxies (not for the kept copy read at load).
    void onChange(std::function<void()> changed);

    // Health-check bookkeeping for the engine's timer: when the last check started, and the
    // uses of the groups over the provider then (a lazy check waits for them to move on).
    std::optional<std::chrono::steady_clock::time_point> lastCheck() const;
    std::uint64_t usesAtLastCheck() const;
    void setLastCheck(std::chrono::steady_clock::time_point t, std::uint64_t uses);

protected:
    std::string check(std::string_view text) override;
    std::string take() override;
    void afterRefresh() override;

private:
    ProxyProviderSettings spec_;
    OutboundFactory factory_;
    YamlLimits yamlLimits_;
    std::size_t maxProxies_;
    // check() to take(), on the strand or at load.
    std::shared_ptr<const std::vector<ProxySpec>> pending_;
    std::vector<std::pair<std::string, std::string>> pendingUnsupported_;

    mutable std::mutex stateMutex_;  // the fields below
    std::shared_ptr<const std::vector<ProxySpec>> proxies_;
    std::function<void()> changed_;
    std::optional<std::chrono::steady_clock::time_point> lastCheck_;
    std::uint64_t usesAtCheck_ = 0;
};

}  // namespace clash
