// The engine behind EngineApi: its threads, the running configuration, the mixed inbound,
// connection statistics, logs and health checks.
#pragma once

#include "common/clock.h"
#include "config/profile_limits.h"
#include "config/yaml_limits.h"
#include "engine/engine_api.h"
#include "inbound/inbound_limits.h"
#include "provider/fetch.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace YAML {
class Node;
}

namespace clash {

class Outbound;
class TunService;
struct TunStartParams;

// As running_config.h and tun_inbound.h declare them, without pulling those in.
using OutboundFactory = std::function<std::unique_ptr<Outbound>(const YAML::Node&)>;
using TunStarter =
    std::function<std::unique_ptr<TunService>(const TunStartParams& params, std::string& error)>;

inline constexpr int kMaxConnectionThreads = 8;

struct EngineOptions {
    InboundLimits inbound;
    YamlLimits yaml;
    ProfileLimits profile;
    FetchLimits providerFetch;             // each provider download
    OutboundFactory factory;               // defaults to protocol::makeOutbound
    std::shared_ptr<const Clock> clock;    // defaults to the real clock
    std::chrono::milliseconds tick{1000};  // traffic samples and health-check scheduling
    std::size_t logQueue = 512;            // per subscriber
    // A tunnel one side of which has finished sending ends after this long without a byte.
    std::chrono::milliseconds halfClosedIdle{30'000};
    // Threads of the engine's own work: the controller, TUN mode, DNS, health checks.
    int threads = 2;
    // Event loops of the mixed port's connections, each with a thread of its own (0: one per
    // processor this process may run on, at most kMaxConnectionThreads).
    int connectionThreads = 0;
    // Starts TUN mode; defaults to startTun. Tests replace it so that the machine's devices and
    // routes stay untouched.
    TunStarter tunStarter;
};

std::shared_ptr<EngineApi> makeEngine(EngineOptions options);

// Fetches `url` through `outbound` and returns the milliseconds to the response head, or 0
// when that fails or takes longer than `timeout`. Runs on the caller's executor.
boost::asio::awaitable<int> measureDelay(Outbound& outbound, std::string url,
                                         std::chrono::milliseconds timeout, const Clock& clock);

}  // namespace clash
