/*
 * Settles the file of every provider at construction, then drives the providers as a group. A set
 * is used in order: loadKeptCopies() gives each provider its due time, startDueRefreshes()
 * launches whatever is due, and waitForFirstRefreshes() waits for the batch launched by the first
 * such call. That batch is tracked by a shared counter and a completion, both handled on strand_;
 * later batches run untracked. The refreshes hold what they need themselves and do not refer back
 * to the set.
 */
#include "provider/provider_set.h"

#include "config/config_error.h"
#include "config/profile_path.h"
#include "os/utf8_path.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <map>

namespace clash {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Files of the program's own in the home directory, which a download must never overwrite.
bool isProgramFile(const fs::path& home, const fs::path& file, const fs::path& profileFile) {
    std::error_code ec;
    // equivalent() compares the files on disk, so the profile is recognised under another spelling
    // or through a link. If the file does not exist it reports an error and yields false.
    if (!profileFile.empty() && fs::equivalent(file, profileFile, ec))
        return true;
    // lexically_relative() looks only at the text of the paths, so links in the home directory are
    // resolved first.
    const fs::path root = fs::weakly_canonical(home, ec);
    const fs::path relative = file.lexically_relative(root);
    auto first = relative.begin();
    if (relative.empty() || first == relative.end())
        return false;
    // Compared without case: Windows' names are not case-sensitive.
    const std::string top = lower(os::utf8Path(*first));
    if (top == "profiles")
        return true;
    // Below "profiles" every depth is barred, but the names that follow count only directly in the
    // home directory: "rules/config.yaml" is allowed, "config.yaml" is not.
    if (std::next(first) != relative.end())
        return false;
    return top == "config.yaml" || top == "lumora.json" || top == "country.mmdb" ||
           top == "cloud_config_cache.json";
}

// Only a download is kept off the program's own files; a provider that merely reads a file may
// name one of them.
fs::path placeFile(const ProviderSetOptions& o, const ProviderSource& s, const std::string& what) {
    std::optional<fs::path> inside;
    try {
        inside = pathInsideHome(o.home, os::pathFromUtf8(s.path));
    } catch (const std::exception&) {
        inside.reset();  // not UTF-8: Windows cannot convert it
    }
    if (!inside)
        throw ConfigError(what + ": path '" + s.path + "' is outside the home directory");
    if (s.vehicle == ProviderVehicle::Http && isProgramFile(o.home, *inside, o.profileFile))
        throw ConfigError(what + ": path '" + s.path +
                          "' is a file of the program's own, a download may not replace it");
    return *inside;
}

}  // namespace

ProviderSet::ProviderSet(const Profile& profile, ProviderSetOptions options)
    : options_(std::move(options)), strand_(boost::asio::make_strand(options_.context.executor)) {
    // path -> (provider, whether it downloads)
    std::map<fs::path, std::pair<std::string, bool>> files;
    // Claims a path for one provider. Two providers that only read may share a file, but a
    // download would replace it under the other, so it throws whichever of the two comes first in
    // the profile.
    const auto claim = [&](const ProviderSource& s, const std::string& what) {
        fs::path file = placeFile(options_, s, what);
        const bool downloads = s.vehicle == ProviderVehicle::Http;
        const auto [it, fresh] = files.try_emplace(file, what, downloads);
        if (!fresh && (downloads || it->second.second))
            throw ConfigError(what + ": path '" + s.path + "' is also the file of " +
                              it->second.first);
        return file;
    };
    for (const ProxyProviderSettings& spec : profile.proxyProviders) {
        const std::string what = "proxy provider '" + spec.source.name + "'";
        proxies_.push_back(std::make_shared<ProxyProvider>(
            spec, claim(spec.source, what), options_.context, options_.factory, options_.yaml,
            options_.limits.maxProxies));
    }
    for (const RuleProviderSettings& spec : profile.ruleProviders) {
        const std::string what = "rule provider '" + spec.source.name + "'";
        rules_.push_back(std::make_shared<RuleProvider>(
            spec, claim(spec.source, what), options_.context, options_.yaml, options_.limits));
    }
}

// Runs on the calling thread without the providers' strands, so it must be finished before any
// refresh starts.
void ProviderSet::loadKeptCopies() {
    for (const auto& p : proxies_)
        p->loadKeptCopy();
    for (const auto& r : rules_)
        r->loadKeptCopy();
}

// Each provider gets its own copy and calls it from its own strand, so on an executor with several
// threads two calls may overlap.
void ProviderSet::onProxiesChanged(std::function<void()> changed) {
    for (const auto& p : proxies_)
        p->onChange(changed);
}

void ProviderSet::startDueRefreshes() {
    const auto now = options_.context.clock->steadyNow();
    std::vector<std::shared_ptr<Provider>> due;
    for (const auto& p : proxies_)
        if (p->refreshDue(now))
            due.push_back(p);
    for (const auto& r : rules_)
        if (r->refreshDue(now))
            due.push_back(r);
    const bool first = !started_;
    started_ = true;
    // Only the first call sets up the count. With three providers due it goes 3, 2, 1, 0, and the
    // last one to end finishes firstDone_.
    if (first) {
        firstLeft_ = std::make_shared<std::size_t>(due.size());
        firstDone_ = std::make_shared<Completion>(strand_);
    }
    for (const auto& p : due) {
        boost::asio::co_spawn(
            options_.context.executor,
            [p, strand = strand_, left = first ? firstLeft_ : nullptr,
             done = first ? firstDone_ : nullptr]() -> boost::asio::awaitable<void> {
                // The returned reason can be dropped, as the provider has already logged it.
                co_await p->refresh();
                if (!left)
                    co_return;
                // The counter is a plain integer, so the decrements are posted to one strand to
                // keep them from racing.
                boost::asio::post(strand, [left, done] {
                    if (--*left == 0)
                        done->finish();
                });
            },
            boost::asio::detached);
    }
    // With nothing due, no coroutine would ever bring the count to zero, and waiters would sit out
    // their whole bound.
    if (first && due.empty())
        boost::asio::post(strand_, [done = firstDone_] { done->finish(); });
}

// Returns at once when startDueRefreshes() has not been called. Reaching the bound ends only the
// wait; the refreshes carry on.
boost::asio::awaitable<void> ProviderSet::waitForFirstRefreshes(std::chrono::milliseconds bound) {
    if (!firstDone_)
        co_return;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // Named, not a temporary of the co_await expression (see Provider::refresh).
    auto wait = [done = firstDone_, deadline]() -> boost::asio::awaitable<void> {
        co_await done->wait(deadline);
    };
    co_await boost::asio::co_spawn(strand_, std::move(wait), boost::asio::use_awaitable);
}

// Names are compared exactly, case included; nullptr when there is none.
std::shared_ptr<ProxyProvider> ProviderSet::proxyProvider(const std::string& name) const {
    for (const auto& p : proxies_)
        if (p->name() == name)
            return p;
    return nullptr;
}

// Searches the rule providers alone, so a proxy provider may bear the same name.
std::shared_ptr<RuleProvider> ProviderSet::ruleProvider(const std::string& name) const {
    for (const auto& r : rules_)
        if (r->name() == name)
            return r;
    return nullptr;
}

}  // namespace clash
