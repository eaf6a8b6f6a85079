// What the controller and the C exports see of the running core. The engine implements it;
// every method is safe to call from any thread of the core.
#pragma once

#include "common/metadata.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace clash {

enum class Mode { Rule, Global, Direct };                     // wire: "Rule", "Global", "Direct"
enum class LogLevel { Debug, Info, Warning, Error, Silent };  // wire: lower case

// The general settings: from config.yaml at start, then from PATCH /configs.
struct GeneralSettings {
    int mixedPort = 0;  // 0: no inbound
    int redirPort = 0;
    int tproxyPort = 0;
    bool allowLan = false;
    Mode mode = Mode::Rule;
    LogLevel logLevel = LogLevel::Info;  // reported only: /logs filters by each subscriber's level
    bool ipv6 = false;
    bool tunEnable = false;
};

// A PATCH: only the present fields change.
struct GeneralPatch {
    std::optional<int> mixedPort;
    std::optional<int> redirPort;
    std::optional<int> tproxyPort;
    std::optional<bool> allowLan;
    std::optional<Mode> mode;
    std::optional<LogLevel> logLevel;
    std::optional<bool> ipv6;
    std::optional<bool> tunEnable;
};

struct DelayRecord {
    std::chrono::system_clock::time_point time;
    int delay = 0;  // milliseconds; 0 when the test failed
};

// One entry of GET /proxies: a proxy, a built-in (DIRECT, REJECT) or a group (GLOBAL too).
struct ProxyInfo {
    std::string name;
    std::string type;  // "Direct", "Reject", "Http", ..., "Selector", "URLTest", ...
    bool udp = false;
    std::vector<DelayRecord> history;  // oldest first, at most 10
    bool isGroup = false;
    std::string now;               // groups: the chosen member
    std::vector<std::string> all;  // groups: members in profile order
};

// One entry of GET /providers/proxies.
struct ProxyProviderInfo {
    std::string name;
    std::string vehicleType;  // "HTTP", "File", or "Compatible" for the profile's own proxies
    std::vector<ProxyInfo> proxies;
    std::optional<std::chrono::system_clock::time_point> updatedAt;  // none: nothing loaded yet
};

// One entry of GET /providers/rules.
struct RuleProviderInfo {
    std::string name;
    std::string behavior;     // "Domain", "IPCIDR", "Classical"
    std::string vehicleType;  // "HTTP", "File"
    std::size_t ruleCount = 0;
    std::optional<std::chrono::system_clock::time_point> updatedAt;
};

enum class ProviderKind { Proxy, Rule };

// What a refresh or health check of a provider came to.
struct ProviderOutcome {
    bool found = false;
    std::string error;  // empty when it succeeded
};

struct ConnectionInfo {
    std::string id;
    std::uint64_t upload = 0;
    std::uint64_t download = 0;
    std::chrono::system_clock::time_point start;
    std::vector<std::string> chains;  // innermost first
    std::string rule;                 // "DomainSuffix", "Match", ...
    std::string rulePayload;
    Metadata metadata;
};

struct ConnectionsSnapshot {
    std::uint64_t uploadTotal = 0;
    std::uint64_t downloadTotal = 0;
    std::vector<ConnectionInfo> connections;  // oldest first
};

struct TrafficSample {
    std::uint64_t up = 0;  // bytes in the last second
    std::uint64_t down = 0;
};

struct LogEntry {
    LogLevel level = LogLevel::Info;
    std::string payload;
};

// A stream of log entries at or above a level. A slow reader loses the oldest entries;
// the queue never grows past its capacity.
class LogSubscription {
public:
    virtual ~LogSubscription() = default;
    // Waits for the next entry; nullopt once the subscription or the engine is closed.
    virtual boost::asio::awaitable<std::optional<LogEntry>> next() = 0;
    virtual void close() = 0;
};

enum class SelectResult { Ok, UnknownGroup, NotSelectable, UnknownMember };
enum class DelayResult { Ok, UnknownProxy };
enum class GroupDelayResult { Ok, UnknownGroup, NotAGroup };

// One member's part of a group test.
struct MemberDelay {
    std::string name;
    int delay = 0;  // milliseconds; 0 when the test failed
};

class EngineApi {
public:
    virtual ~EngineApi() = default;

    // The executor on which the controller runs its sessions (the engine's threads).
    virtual boost::asio::any_io_executor executor() = 0;

    virtual void setHomeDir(const std::filesystem::path& dir) = 0;
    virtual std::filesystem::path homeDir() const = 0;

    // Reads config.yaml from the home directory and opens the inbound port.
    // Returns an error message, or nullopt on success.
    virtual std::optional<std::string> startService() = 0;

    virtual GeneralSettings general() const = 0;
    // Applies a patch all-or-nothing (a port that cannot be bound or a TUN device that cannot
    // be created refuses the whole patch). Returns an error message, or nullopt on success.
    virtual std::optional<std::string> patchGeneral(const GeneralPatch& patch) = 0;

    // Loads proxies, groups and rules from a profile file inside the home directory,
    // all-or-nothing. Returns an error message naming what is wrong, or nullopt on success.
    virtual std::optional<std::string> loadProfile(const std::filesystem::path& path) = 0;

    // Built-ins first (DIRECT, REJECT), then the profile's proxies and groups in profile order,
    // and GLOBAL last.
    virtual std::vector<ProxyInfo> proxies() const = 0;
    virtual std::optional<ProxyInfo> proxy(const std::string& name) const = 0;
    virtual SelectResult selectProxy(const std::string& group, const std::string& member) = 0;
    // A number that changes after anything proxies() reports changes (a profile load, a
    // selection, a delay result), so a listing made under one value can be reused while the
    // value holds. nullopt: not tracked, every listing is made afresh.
    virtual std::optional<std::uint64_t> proxiesRevision() const { return std::nullopt; }

    // Fetches `url` through the proxy within `timeout`, records the result in its history and
    // returns the delay in milliseconds (0 on failure).
    virtual boost::asio::awaitable<std::pair<DelayResult, int>> testDelay(
        std::string name, std::string url, std::chrono::milliseconds timeout) = 0;
    // Tests every member of the group `name` as testDelay does, many at once (at most
    // kGroupDelayConcurrency), and returns the results in the group's member order once all
    // are in.
    static constexpr int kGroupDelayConcurrency = 128;
    virtual boost::asio::awaitable<std::pair<GroupDelayResult, std::vector<MemberDelay>>>
    testGroupDelay(std::string name, std::string url, std::chrono::milliseconds timeout) = 0;

    virtual ConnectionsSnapshot connections() const = 0;
    // What a reader of the listing sees: the connections, with the program behind each looked
    // up first where it is not known yet (a bounded wait). Without lookups, connections().
    virtual boost::asio::awaitable<ConnectionsSnapshot> listConnections() {
        co_return connections();
    }
    virtual bool closeConnection(const std::string& id) = 0;
    virtual void closeAllConnections() = 0;

    // Bytes moved in the last whole second.
    virtual TrafficSample traffic() const = 0;

    virtual std::shared_ptr<LogSubscription> subscribeLogs(LogLevel minimum) = 0;
    virtual void log(LogLevel level, std::string payload) = 0;

    virtual std::string version() const = 0;

    // Why every connection through the proxy fails, when it is of a kind this core does not
    // build ("type 'ssr' is not supported"); empty otherwise.
    virtual std::string proxyFailure(const std::string& name) const {
        (void)name;
        return {};
    }

    // The profile's providers. Engines without them list none and know no names.
    virtual std::vector<ProxyProviderInfo> proxyProviders() const { return {}; }
    virtual std::vector<RuleProviderInfo> ruleProviders() const { return {}; }
    // Downloads (or reads again) the provider's content now; a failure keeps the last good copy.
    virtual boost::asio::awaitable<ProviderOutcome> refreshProvider(ProviderKind kind,
                                                                    std::string name) {
        (void)kind;
        (void)name;
        co_return ProviderOutcome{};
    }
    // Measures every proxy of the proxy provider with its health check's address and returns
    // when all are done.
    virtual boost::asio::awaitable<ProviderOutcome> healthCheckProvider(std::string name) {
        (void)name;
        co_return ProviderOutcome{};
    }
    // Returns once the downloads the last profile load started have ended, or after `bound`.
    virtual boost::asio::awaitable<void> waitForProviders(std::chrono::milliseconds bound) {
        (void)bound;
        co_return;
    }
};

// Creates the engine and starts its threads.
std::shared_ptr<EngineApi> makeEngine();

}  // namespace clash
