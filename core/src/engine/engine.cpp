/*
 * Runs the proxy core behind the EngineApi interface: service start, settings, profiles, proxy
 * selection, delay tests, TUN mode and connection listings. A profile becomes an immutable
 * RunningConfig that is swapped in whole; readers take a shared snapshot with currentConfig and
 * keep using it while a newer one is installed. Settings, the listening port and TUN mode change
 * under mutex_, the configuration pointer under its own configMutex_. A ticker on the thread pool
 * drives traffic samples, health checks and provider refreshes. makeEngine must create the object
 * before its threads start, and the order of the members decides what outlives what.
 */
#include "engine/engine.h"
#include "config/config_error.h"

#include "common/event_loops.h"
#include "config/general.h"
#include "config/profile_path.h"
#include "config/profile_reader.h"
#include "config/wire.h"
#include "engine/health_checks.h"
#include "engine/mixed_port.h"
#include "engine/profile_file.h"
#include "engine/provider_runtime.h"
#include "group/selection.h"
#include "inbound/tun_inbound.h"
#include "log/log_hub.h"
#include "os/cpu_count.h"
#include "os/file_limit.h"
#include "outbound/unsupported.h"
#include "protocol/factory.h"
#include "rules/geoip.h"
#include "stats/connection_tracker.h"
#include "stats/process_resolver.h"
#include "tunnel/tunnel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <yaml-cpp/yaml.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace clash {

namespace fs = std::filesystem;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kVersion = "1.0.0-orvane";

class Engine final : public EngineApi, public std::enable_shared_from_this<Engine> {
public:
    // Initialisers run in member order, not in the order written here. providers_, loops_ and
    // port_ are built by their own default initialisers, from members declared before them.
    explicit Engine(EngineOptions options)
        : options_(withDefaults(std::move(options))),
          book_(std::make_shared<DelayBook>()),
          config_(emptyRunningConfig(book_)),
          tunnel_(makeTunnel()),
          hub_(ioc_.get_executor(), options_.logQueue),
          work_(asio::make_work_guard(ioc_)) {}

    // Kept out of the constructor because weak_from_this gives an empty pointer until make_shared
    // has finished, and the ticker would then stop at its first tick.
    void startThreads() {
        asio::co_spawn(ioc_, ticker(weak_from_this()), asio::detached);
        // At least one thread runs even when the option is 0 or negative; without one nothing
        // queued on ioc_ would ever execute.
        for (int i = 0; i < std::max(1, options_.threads); ++i)
            threads_.emplace_back([this] { ioc_.run(); });
    }

    // Shuts down from the outside in: the TUN service and the port stop bringing in connections,
    // the tracker closes the open ones, and then the pool is stopped and its threads ended, before
    // any member is destroyed.
    ~Engine() override {
        // Its answers go to the engine's executor, which must outlive them.
        processes_.stop();
        {
            std::lock_guard lock(mutex_);
            stopTunLocked();
            port_.close();
        }
        tracker_.closeAll();
        hub_.closeAll();
        // Stopping needs both steps' effect on run(): the guard no longer holds it open, and stop
        // makes it return without finishing the handlers still queued.
        work_.reset();
        ioc_.stop();
        for (auto& t : threads_) {
            if (t.get_id() == std::this_thread::get_id())
                t.detach();
            else
                t.join();
        }
        loops_.stop();
    }

    asio::any_io_executor executor() override { return ioc_.get_executor(); }

    void setHomeDir(const fs::path& dir) override {
        std::lock_guard lock(mutex_);
        home_ = dir;
    }

    fs::path homeDir() const override {
        std::lock_guard lock(mutex_);
        return home_;
    }

    // Reads config.yaml from the home directory, starts TUN and the mixed port as it says, and
    // marks the service started. A second call does nothing and reports success. Only an
    // unreadable or invalid config.yaml counts as an error; TUN or port trouble is logged and the
    // service runs without them.
    std::optional<std::string> startService() override {
        std::lock_guard lock(mutex_);
        if (started_)
            return std::nullopt;
        GeneralSettings g;
        const fs::path file = home_ / "config.yaml";
        std::error_code ec;
        // Without a home directory or the file, the service starts with default settings. The
        // error_code form of exists keeps a file system error from throwing here, outside the try
        // block.
        if (!home_.empty() && fs::exists(file, ec)) {
            try {
                const YAML::Node root =
                    loadBoundedYaml(readBoundedFile(file, options_.yaml.maxBytes), options_.yaml);
                std::vector<std::string> warnings;
                g = parseGeneral(root, warnings);
                fileTun_ = parseTunSection(root["tun"], warnings);
                fileDns_ = parseDnsSection(root["dns"], warnings);
                for (auto& w : warnings)
                    hub_.publish(LogLevel::Warning, w);
            } catch (const std::exception& e) {
                // started_ is still false, so the call can be repeated once the file is corrected.
                return std::string("config.yaml: ") + e.what();
            }
        }
        if (g.tunEnable) {
            // fileTun_ and fileDns_ have to be set by now, because startTunLocked reads them. On
            // failure the flag is cleared so general() reports TUN as it really is.
            if (auto why = startTunLocked()) {
                hub_.publish(LogLevel::Warning, "TUN stays off: " + *why);
                g.tunEnable = false;
            }
        }
        // A port taken by another program does not stop the core: the controller, the profile
        // and TUN still work, and the client learns of it when it asks for the port again.
        std::optional<std::string> portError;
        if (g.mixedPort > 0)
            portError = port_.bind(g.mixedPort, g.allowLan);
        general_ = g;
        // Copied into the atomic as well, since connections read the mode without taking mutex_.
        mode_.store(g.mode);
        started_ = true;
        hub_.publish(LogLevel::Info, startLine());
        if (portError)
            hub_.publish(LogLevel::Error, "Mixed(http+socks) proxy not started: " + *portError);
        else if (g.mixedPort > 0)
            hub_.publish(LogLevel::Info, "Mixed(http+socks) proxy listening at: " +
                                             std::string(g.allowLan ? "[::]" : "127.0.0.1") + ":" +
                                             std::to_string(port_.port()));
        return std::nullopt;
    }

    GeneralSettings general() const override {
        std::lock_guard lock(mutex_);
        GeneralSettings g = general_;
        g.mode = mode_.load();
        if (port_.listening() && g.mixedPort == 0)
            g.mixedPort = port_.port();
        return g;
    }

    // Applies the fields that are present, or returns an error message with the stored settings
    // unchanged. Changes gather in `next`: the ports are checked first, then TUN and the listener
    // are started, and only then does general_ take the new values.
    std::optional<std::string> patchGeneral(const GeneralPatch& patch) override {
        std::lock_guard lock(mutex_);
        GeneralSettings next = general_;
        auto port = [](std::optional<int> v, int& out,
                       const char* key) -> std::optional<std::string> {
            if (!v)
                return std::nullopt;
            // Redir and tproxy ports are checked and stored the same way, but only the mixed port
            // is bound in this method.
            if (!isPortNumber(*v))
                return std::string(key) + " must be between 0 and 65535";
            out = *v;
            return std::nullopt;
        };
        if (auto e = port(patch.mixedPort, next.mixedPort, "mixed-port"))
            return e;
        if (auto e = port(patch.redirPort, next.redirPort, "redir-port"))
            return e;
        if (auto e = port(patch.tproxyPort, next.tproxyPort, "tproxy-port"))
            return e;
        if (patch.allowLan)
            next.allowLan = *patch.allowLan;
        if (patch.mode)
            next.mode = *patch.mode;
        if (patch.logLevel)
            next.logLevel = *patch.logLevel;
        if (patch.ipv6)
            next.ipv6 = *patch.ipv6;
        // Remembers whether this call is the one that starts TUN. If the bind fails later, only
        // such a start is undone; a TUN mode that was already running stays up.
        const bool tunStarts = patch.tunEnable && *patch.tunEnable && !tun_;
        // Starts with the IPv6 setting still in general_. If the same patch changes it, the
        // comparison further down sees the difference and starts TUN again with the new value.
        if (tunStarts) {
            if (auto why = startTunLocked())
                return "cannot enable TUN: " + *why;
        }
        if (patch.tunEnable)
            next.tunEnable = *patch.tunEnable;
        // Asking for the same port again retries it when it could not be had before.
        const bool rebind = next.mixedPort != general_.mixedPort ||
                            next.allowLan != general_.allowLan ||
                            (patch.mixedPort && next.mixedPort > 0 && !port_.listening());
        // Example: with port 7890 stored but taken by another program, a patch with 7890 changes
        // no value, yet it gets here because nothing is listening.
        if (rebind) {
            if (next.mixedPort == 0) {
                port_.close();
            } else if (auto err = port_.bind(next.mixedPort, next.allowLan)) {
                if (tunStarts)
                    stopTunLocked();  // all or nothing
                return err;
            }
        }
        // Also runs when the patch does not mention TUN; stopTunLocked does nothing if it is
        // already off.
        if (!next.tunEnable)
            stopTunLocked();
        general_ = next;
        mode_.store(next.mode);
        // The device's addresses and routes follow the IPv6 setting: TUN starts again with it.
        if (tun_ && tunIpv6_ != next.ipv6) {
            // startTunLocked returns at once while tun_ is set, so the old service has to go
            // first.
            stopTunLocked();
            if (auto why = startTunLocked()) {
                hub_.publish(LogLevel::Error, "TUN mode stopped: " + *why);
                // The other changes are already in force, so a failed restart is logged and shown
                // as TUN off rather than returned as an error.
                general_.tunEnable = false;
            }
        }
        return std::nullopt;
    }

    // Checks the path, parses the profile, hands it to the provider runtime and then applies its
    // TUN and DNS sections. Must be called without mutex_ held: homeDir and applyProfileTun each
    // take it, and it is not recursive.
    std::optional<std::string> loadProfile(const fs::path& path) override {
        const fs::path home = homeDir();
        const auto checked = resolveProfilePath(home, path.string());
        if (const auto* why = std::get_if<std::string>(&checked))
            return *why;
        // Points into `checked`, which stays alive to the end of the method.
        const fs::path* resolved = &std::get<fs::path>(checked);
        // Destroyed after the document and the parsed profile, whatever the outcome.
        const ReturnFreedMemory trimAfterLoad;
        try {
            const ProfileText read = readProfile(readBoundedFile(*resolved, options_.yaml.maxBytes),
                                                 options_.yaml, options_.profile);
            const Profile& profile = read.profile;
            const YAML::Node& root = read.root;
            // Both sections are parsed before providers_.load, so an exception from either one
            // refuses the profile while the running configuration is still untouched.
            std::vector<std::string> tunWarnings;
            std::optional<TunSettings> tun;
            std::optional<DnsSettings> dns;
            if (root["tun"])
                tun = parseTunSection(root["tun"], tunWarnings);
            if (root["dns"])
                dns = parseDnsSection(root["dns"], tunWarnings);
            // Classical rule providers may hold GEOIP rules too.
            bool usesGeo = false;
            // The country database is opened only if something may need it: a GEOIP rule in the
            // profile itself, or a classical rule provider whose rules are not looked at here.
            for (const RuleSpec& r : profile.rules)
                usesGeo = usesGeo || r.type == "GEOIP";
            for (const RuleProviderSettings& rp : profile.ruleProviders)
                usesGeo = usesGeo || rp.behavior == RuleBehavior::Classical;
            std::shared_ptr<const GeoIp> geo;
            if (usesGeo) {
                geo = GeoIp::open(home / "Country.mmdb");
                if (!geo)
                    hub_.publish(LogLevel::Warning,
                                 "Country.mmdb is missing or unusable: GEOIP rules will not match");
            }
            // From here on the profile counts: an exception leads to the handlers below and skips
            // the TUN changes. A null `geo` is passed on, and the warning above tells the user.
            providers_.load(profile, home, *resolved, std::move(geo));
            for (auto& w : tunWarnings)
                hub_.publish(LogLevel::Warning, w);
            // Called even when the profile has neither section, so that settings from the previous
            // profile are dropped.
            applyProfileTun(std::move(tun), std::move(dns));
            if (!profile.ignoredSections.empty()) {
                std::string list;
                for (const auto& s : profile.ignoredSections)
                    list += (list.empty() ? "" : ", ") + s;
                hub_.publish(LogLevel::Info,
                             "profile sections not supported yet, ignored: " + list);
            }
            hub_.publish(LogLevel::Info, "loaded profile " + resolved->filename().string() + ": " +
                                             std::to_string(profile.proxies.size()) + " proxies, " +
                                             std::to_string(profile.groups.size()) + " groups, " +
                                             std::to_string(profile.rules.size()) + " rules");
            // Failing to start TUN does not reach this result; applyProfileTun only logs it.
            return std::nullopt;
        } catch (const std::bad_alloc&) {
            // Must stay ahead of the std::exception handler, which would catch bad_alloc too and
            // report its unhelpful text.
            return "the profile is too large to load";
        } catch (const std::exception& e) {
            hub_.publish(LogLevel::Error, std::string("profile refused: ") + e.what());
            return e.what();
        }
    }

    std::vector<ProxyInfo> proxies() const override {
        // The listed pointers belong to the configuration, so `cfg` has to be held for as long as
        // they are used.
        auto cfg = currentConfig();
        std::vector<ProxyInfo> out;
        out.reserve(cfg->ordered.size());
        for (const Outbound* o : cfg->ordered)
            out.push_back(proxyInfo(*o, *book_));
        return out;
    }

    std::optional<ProxyInfo> proxy(const std::string& name) const override {
        auto cfg = currentConfig();
        if (const Outbound* o = cfg->find(name))
            return proxyInfo(*o, *book_);
        return std::nullopt;
    }

    // Only groups of the Select kind take a manual choice; a plain proxy and the other group kinds
    // both answer NotSelectable. A successful choice raises the revision, even if the member was
    // already chosen.
    SelectResult selectProxy(const std::string& group, const std::string& member) override {
        auto cfg = currentConfig();
        Outbound* o = cfg->find(group);
        if (!o)
            return SelectResult::UnknownGroup;
        auto* g = dynamic_cast<GroupOutbound*>(o);
        if (!g || g->kind() != GroupKind::Select)
            return SelectResult::NotSelectable;
        if (!g->select(member))
            return SelectResult::UnknownMember;
        proxiesChanged();
        return SelectResult::Ok;
    }

    std::optional<std::uint64_t> proxiesRevision() const override {
        // Pairs with the increment in proxiesChanged: a caller that sees the new number also sees
        // the change made before it.
        return proxiesRevision_.load(std::memory_order_acquire);
    }

    // Tests one proxy or group and records the result under its name. `cfg` lives in the coroutine
    // frame, so `o` stays valid even if another profile is loaded during the wait.
    asio::awaitable<std::pair<DelayResult, int>> testDelay(
        std::string name, std::string url, std::chrono::milliseconds timeout) override {
        auto cfg = currentConfig();
        Outbound* o = cfg->find(name);
        if (!o)
            co_return std::pair{DelayResult::UnknownProxy, 0};
        const int delay = co_await measureDelay(*o, url, timeout, *options_.clock);
        // A failed test is recorded too, with a delay of 0. The book has to be updated before the
        // groups refresh and before the revision changes, so that both reflect this result.
        book_->record(name, {options_.clock->systemNow(), delay}, url);
        for (GroupOutbound* g : cfg->groups)
            g->refresh();
        proxiesChanged();
        co_return std::pair{DelayResult::Ok, delay};
    }

    // Tests every member of a group with a limited number of workers and returns the results in
    // member order, whatever order they finish in. Failed members stay in the list with a delay of
    // 0.
    asio::awaitable<std::pair<GroupDelayResult, std::vector<MemberDelay>>> testGroupDelay(
        std::string name, std::string url, std::chrono::milliseconds timeout) override {
        auto cfg = currentConfig();
        Outbound* o = cfg->find(name);
        if (!o)
            co_return std::pair{GroupDelayResult::UnknownGroup, std::vector<MemberDelay>{}};
        auto* group = dynamic_cast<GroupOutbound*>(o);
        if (!group)
            co_return std::pair{GroupDelayResult::NotAGroup, std::vector<MemberDelay>{}};
        const std::vector<Outbound*>& members = group->members();
        std::vector<MemberDelay> results(members.size());
        // The configuration stays alive in `cfg` while the tests run; each result has its own
        // slot, and the workers share only the next index.
        auto next = std::make_shared<std::atomic<std::size_t>>(0);
        // Captures the locals of this coroutine by reference, so the method must not return before
        // every worker has ended. The wait for all of them below ensures that.
        auto worker = [&, next]() -> asio::awaitable<void> {
            // The atomic increment gives each index to exactly one worker. With 5 members and 2
            // workers, indexes 0 to 4 are tested once each, both workers then draw a number past
            // the end, and the counter finishes at 7.
            for (std::size_t i = (*next)++; i < members.size(); i = (*next)++) {
                Outbound& member = *members[i];
                const int delay = co_await measureDelay(member, url, timeout, *options_.clock);
                book_->record(member.name(), {options_.clock->systemNow(), delay});
                results[i] = {member.name(), delay};
            }
        };
        // No more workers than members, since the extra ones would find nothing to do.
        const std::size_t workers = std::min<std::size_t>(members.size(), kGroupDelayConcurrency);
        using Spawn = decltype(asio::co_spawn(ioc_, worker(), asio::deferred));
        std::vector<Spawn> runs;
        // Deferred operations do not start when they are created; the parallel group launches them
        // together. Each worker gets a strand of its own, so different workers can run on
        // different pool threads.
        runs.reserve(workers);
        for (std::size_t w = 0; w < workers; ++w)
            runs.push_back(asio::co_spawn(asio::make_strand(ioc_), worker(), asio::deferred));
        co_await asio::experimental::make_parallel_group(std::move(runs))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        // The groups choose again once, with every result in.
        for (GroupOutbound* g : cfg->groups)
            g->refresh();
        proxiesChanged();
        co_return std::pair{GroupDelayResult::Ok, std::move(results)};
    }

    ConnectionsSnapshot connections() const override { return tracker_.snapshot(); }
    asio::awaitable<ConnectionsSnapshot> listConnections() override {
        // Awaited before the snapshot is taken, so the listing includes whatever the resolver has
        // filled in. connections() skips this step and returns at once.
        co_await processes_.fillListing(tracker_);
        co_return tracker_.snapshot();
    }
    bool closeConnection(const std::string& id) override { return tracker_.close(id); }
    void closeAllConnections() override { tracker_.closeAll(); }
    TrafficSample traffic() const override { return tracker_.traffic(); }

    std::shared_ptr<LogSubscription> subscribeLogs(LogLevel minimum) override {
        return hub_.subscribe(minimum);
    }
    void log(LogLevel level, std::string payload) override {
        hub_.publish(level, std::move(payload));
    }

    std::string version() const override { return kVersion; }

    std::string proxyFailure(const std::string& name) const override {
        const auto* o = dynamic_cast<const UnsupportedOutbound*>(currentConfig()->find(name));
        return o ? o->reason() : std::string();
    }

    std::vector<ProxyProviderInfo> proxyProviders() const override {
        return providers_.proxyProviders();
    }
    std::vector<RuleProviderInfo> ruleProviders() const override {
        return providers_.ruleProviders();
    }
    asio::awaitable<ProviderOutcome> refreshProvider(ProviderKind kind, std::string name) override {
        co_return co_await providers_.refresh(kind, std::move(name));
    }
    asio::awaitable<ProviderOutcome> healthCheckProvider(std::string name) override {
        co_return co_await providers_.healthCheck(std::move(name));
    }
    asio::awaitable<void> waitForProviders(std::chrono::milliseconds bound) override {
        co_await providers_.waitForFirstRefreshes(bound);
    }

private:
    // Fills in the options left unset. It is static because it runs while options_ itself is being
    // built, when no other member exists yet.
    static EngineOptions withDefaults(EngineOptions options) {
        // One thread per usable CPU, up to kMaxConnectionThreads; a positive value from the caller
        // is taken as it is, without that cap.
        if (options.connectionThreads <= 0)
            options.connectionThreads = std::min(os::usableCpuCount(), kMaxConnectionThreads);
        if (!options.factory)
            options.factory = [](const YAML::Node& n) { return protocol::makeOutbound(n); };
        if (!options.clock)
            options.clock = std::make_shared<RealClock>();
        return options;
    }

    // The hooks only call back once connections run, after every member is built.
    std::unique_ptr<Tunnel> makeTunnel() {
        TunnelHooks hooks;
        hooks.config = [this] { return currentConfig(); };
        // Read for connections without mutex_. Relaxed order is enough because no other data
        // depends on the mode value.
        hooks.mode = [this] { return mode_.load(std::memory_order_relaxed); };
        hooks.tracker = &tracker_;
        hooks.processes = &processes_;
        hooks.log = [this](LogLevel l, std::string s) { hub_.publish(l, std::move(s)); };
        hooks.wants = [this](LogLevel l) { return hub_.wants(l); };
        hooks.halfClosedIdleTimeout = options_.halfClosedIdle;
        return std::make_unique<Tunnel>(std::move(hooks));
    }

    // The lock covers just the copy of the pointer. Using configMutex_ instead of mutex_ means
    // connections need not wait while a settings change binds a port or starts TUN.
    std::shared_ptr<const RunningConfig> currentConfig() const {
        std::lock_guard lock(configMutex_);
        return config_;
    }

    // The hooks only call back once a profile loads, after every member is built.
    ProviderRuntimeHooks providerHooks() {
        ProviderRuntimeHooks h;
        h.ioc = &ioc_;
        h.clock = options_.clock;
        h.book = book_;
        h.factory = options_.factory;
        h.yaml = options_.yaml;
        h.profile = options_.profile;
        h.fetch = options_.providerFetch;
        h.log = [this](LogLevel l, std::string s) { hub_.publish(l, std::move(s)); };
        h.config = [this] { return currentConfig(); };
        h.install = [this](std::shared_ptr<const RunningConfig> next) {
            {
                // The block ends the lock before proxiesChanged is called. The pointer is replaced
                // first, so whoever sees the new revision also gets the new configuration.
                std::lock_guard lock(configMutex_);
                config_ = std::move(next);
            }
            proxiesChanged();
        };
        h.changed = [this] { proxiesChanged(); };
        return h;
    }

    // The start-up line, with the descriptor budget every connection draws on.
    static std::string startLine() {
        const os::FileLimit limit = os::raiseFileLimit();
        std::string line = "core " + std::string(kVersion) + " starting";
        // With no known limit the line ends here rather than showing a 0.
        if (limit.now == 0)
            return line;
        line += ", open-file limit " + std::to_string(limit.now);
        if (limit.before != limit.now)
            line += " (raised from " + std::to_string(limit.before) + ")";
        return line;
    }

    // The TUN and DNS settings in force: the profile's sections where it has them, else
    // config.yaml's (mutex_ held).
    TunStartParams tunParamsLocked() {
        // Collects the parameters without starting anything; applyProfileTun also uses it just to
        // compare. Each section is taken whole: a profile with a `tun` section replaces
        // config.yaml's entirely, and the two are not merged key by key.
        TunStartParams p;
        p.ioc = &ioc_;
        p.tunnel = tunnel_.get();
        p.tun = profileTun_.value_or(fileTun_);
        p.dns = profileDns_.value_or(fileDns_);
        p.ipv6 = general_.ipv6;
        // The database matters only for filtering answers when fallback servers are configured, so
        // otherwise it is not opened.
        if (!p.dns.fallback.empty() && p.dns.fallbackFilter.geoip && !home_.empty())
            p.geoIp = GeoIp::open(home_ / "Country.mmdb");
        p.log = [this](LogLevel l, std::string s) { hub_.publish(l, std::move(s)); };
        // The service reports from its own threads, which stopping it waits for: the stop runs
        // on the engine's pool instead, and only if that service still runs.
        p.failed = [weak = weak_from_this(), generation = tunGeneration_ + 1](std::string) {
            auto self = weak.lock();
            if (!self)
                return;
            // The handler waits for mutex_ on a pool thread. A failure reported while the service
            // is still being started is therefore looked at only after startTunLocked's caller has
            // finished.
            asio::post(self->ioc_, [weak, generation] {
                auto engine = weak.lock();
                if (!engine)
                    return;
                std::lock_guard lock(engine->mutex_);
                // Ignores reports from a service that has since been replaced. If the first start
                // was number 1 and TUN was restarted, the counter is 2 and a late report from
                // number 1 must not stop the new one.
                if (engine->tunGeneration_ != generation || !engine->tun_)
                    return;
                engine->stopTunLocked();
                engine->general_.tunEnable = false;
            });
        };
        return p;
    }

    // Starts TUN mode unless it runs (mutex_ held); an error message when it cannot.
    std::optional<std::string> startTunLocked() {
        if (tun_)
            return std::nullopt;
        std::string error;
        const TunStartParams params = tunParamsLocked();
        // A starter given in the options takes the place of startTun. Both report failure with a
        // null service, and `error` may be left empty.
        tun_ = options_.tunStarter ? options_.tunStarter(params, error) : startTun(params, error);
        if (!tun_)
            return error.empty() ? std::string("TUN could not be started") : error;
        // Catches up with the number that tunParamsLocked already gave to the failure callback,
        // which is the counter plus one. A failed start does not count, so the next attempt uses
        // that number again.
        ++tunGeneration_;
        // Keeps what the service was started with, so later calls can tell whether a restart is
        // needed.
        tunParams_ = std::pair{params.tun, params.dns};
        tunIpv6_ = params.ipv6;
        return std::nullopt;
    }

    // Does nothing when TUN is off, so callers need not check (mutex_ held). The generation stays
    // as it is, because a null tun_ is enough to make late failure reports return.
    void stopTunLocked() {
        if (!tun_)
            return;
        tun_->stop();
        tun_.reset();
    }

    // A profile's tun/dns sections: `enable` switches TUN mode, other changes restart it.
    void applyProfileTun(std::optional<TunSettings> tun, std::optional<DnsSettings> dns) {
        std::lock_guard lock(mutex_);
        // Replaced even by nothing: a profile without these sections brings back config.yaml's
        // values through tunParamsLocked.
        profileTun_ = std::move(tun);
        profileDns_ = std::move(dns);
        const TunStartParams wanted = tunParamsLocked();
        // `enable` is optional in the section. Left out, TUN keeps its current state, and other
        // changes in the section only decide whether it restarts.
        bool enable = general_.tunEnable;
        if (wanted.tun.enable)
            enable = *wanted.tun.enable;
        // Loading a profile with the same TUN and DNS settings leaves the running service alone,
        // so its connections are not cut.
        if (tun_ && (!enable || tunParams_ != std::pair{wanted.tun, wanted.dns}))
            stopTunLocked();
        if (enable && !tun_) {
            if (auto why = startTunLocked()) {
                hub_.publish(LogLevel::Warning, "TUN stays off: " + *why);
                enable = false;
            }
        }
        // Stores the outcome, not the wish: after a failed start the settings show TUN as off.
        general_.tunEnable = enable;
    }

    // Called after the change is made: a listing begun before it carries the older revision.
    void proxiesChanged() { proxiesRevision_.fetch_add(1, std::memory_order_acq_rel); }

    // Static with a weak pointer, so a waiting ticker does not keep the engine alive. The strong
    // pointer inside the loop lasts for one round and is released before the next wait.
    static asio::awaitable<void> ticker(std::weak_ptr<Engine> weak) {
        std::chrono::milliseconds tick{1000};
        // The interval is read once, so it stays fixed for the life of the engine.
        if (auto self = weak.lock())
            tick = self->options_.tick;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            timer.expires_after(tick);
            auto [ec] = co_await timer.async_wait(kTuple);
            if (ec)
                co_return;
            auto self = weak.lock();
            if (!self)
                co_return;
            self->tracker_.tick();
            self->scheduleHealthChecks();
            self->providers_.tick();
        }
    }

    void scheduleHealthChecks() {
        // The callback holds only a weak pointer because a check may finish after the engine is
        // gone.
        startDueHealthChecks(currentConfig(), ioc_, options_.clock, book_,
                             [weak = weak_from_this()] {
                                 if (auto self = weak.lock())
                                     self->proxiesChanged();
                             });
    }

    // Comes first because the later members are built from it.
    EngineOptions options_;
    // Created once and shared by every configuration, so delays recorded by name survive the
    // loading of another profile.
    std::shared_ptr<DelayBook> book_;
    ConnectionTracker tracker_;
    ProcessResolver processes_;
    mutable std::mutex configMutex_;
    std::shared_ptr<const RunningConfig> config_;
    std::unique_ptr<Tunnel> tunnel_;
    // The mode in force. general_ has a copy, but general() returns this one.
    std::atomic<Mode> mode_{Mode::Rule};
    std::atomic<std::uint64_t> proxiesRevision_{1};

    mutable std::mutex mutex_;  // home_, general_, port_, started_
    fs::path home_;
    GeneralSettings general_;
    bool started_ = false;
    TunSettings fileTun_;  // config.yaml's tun and dns sections
    DnsSettings fileDns_;
    // Empty when the loaded profile lacks the section, which is different from a section that is
    // present but blank.
    std::optional<TunSettings> profileTun_;  // the profile's, when it has them
    std::optional<DnsSettings> profileDns_;
    std::pair<TunSettings, DnsSettings> tunParams_;  // what the running TUN mode was started with
    bool tunIpv6_ = false;
    std::uint64_t tunGeneration_ = 0;  // one per start: a failure report names its service

    // Declared after everything the sessions use, so it is destroyed (with any session frames
    // it still holds) before them.
    asio::io_context ioc_;
    LogHub hub_;
    // Its providers hold strands and timers of the io_context, so it goes before the io_context
    // does (a refresh still pending then is dropped with the io_context's handlers).
    ProviderRuntime providers_{providerHooks()};
    // Destroyed before ioc_: a connection's frames may hold the engine's objects, never the
    // reverse.
    EventLoops loops_{options_.connectionThreads};
    // Holds references to loops_ and tunnel_, so both are declared before it and destroyed after
    // it.
    MixedPort port_{loops_, *tunnel_, options_.inbound};
    // Null exactly when TUN mode is off; the methods test this pointer, not the stored setting, to
    // learn whether it runs.
    std::unique_ptr<TunService> tun_;
    // Keeps the pool threads inside run() when no work is queued, until the destructor releases
    // it.
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

}  // namespace

std::shared_ptr<EngineApi> makeEngine(EngineOptions options) {
    // Before any socket exists, so every connection the engine makes sees the higher limit.
    os::raiseFileLimit();
    // Done ahead of building the engine, and so ahead of any profile being loaded.
    tuneAllocatorForProfiles();
    auto engine = std::make_shared<Engine>(std::move(options));
    // Only now does the shared pointer exist that the ticker's weak pointer needs.
    engine->startThreads();
    return engine;
}

std::shared_ptr<EngineApi> makeEngine() {
    return makeEngine(EngineOptions{});
}

}  // namespace clash
