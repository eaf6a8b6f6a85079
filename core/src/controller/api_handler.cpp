#include "controller/api_handler.h"

#include "config/profile_path.h"
#include "controller/controller_json.h"
#include "controller/profile_check.h"

#include <boost/asio/this_coro.hpp>

#include <charconv>
#include <chrono>
#include <system_error>
#include <variant>

namespace clash::controller {

namespace {

ApiResponse json(int status, const Json& body) {
    return {status, toText(body)};
}
ApiResponse message(int status, std::string_view text) {
    return json(status, messageJson(text));
}
ApiResponse noContent() {
    return {204, {}};
}

constexpr int kMaxDelayTimeoutMs = 60'000;
// How long PUT /configs waits for the downloads of providers the profile has no copy of yet: so
// that a subscription arrives with its proxies, and within the client's 5 s for a reply.
constexpr std::chrono::milliseconds kProviderWait{3000};

// Joins the segments from `from` up to but not including `to`. For /proxies/HK/01/delay the bounds
// 1 and 3 give "HK/01"; equal bounds give an empty string.
std::string joinName(const std::vector<std::string>& segments, std::size_t from, std::size_t to) {
    std::string name;
    for (std::size_t i = from; i < to; ++i) {
        if (i > from)
            name += '/';
        name += segments[i];
    }
    return name;
}

bool isHttpUrl(const std::string& url) {
    return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}

struct DelayParameters {
    std::chrono::milliseconds timeout;
    std::string url;
};

// The "timeout" and "url" of a delay test, or the 400 answer that refuses them.
std::variant<DelayParameters, ApiResponse> delayParameters(const Target& target) {
    const auto timeoutText = queryValue(target, "timeout");
    const auto url = queryValue(target, "url");
    if (!timeoutText)
        return message(400, "\"timeout\" is required");
    int timeoutMs = 0;
    const auto* end = timeoutText->data() + timeoutText->size();
    const auto [ptr, ec] = std::from_chars(timeoutText->data(), end, timeoutMs);
    if (timeoutText->empty() || ec != std::errc() || ptr != end || timeoutMs <= 0 ||
        timeoutMs > kMaxDelayTimeoutMs)
        return message(400, "\"timeout\" must be milliseconds from 1 to 60000");
    if (!url || !isHttpUrl(*url))
        return message(400, "\"url\" must be an http or https address");
    return DelayParameters{std::chrono::milliseconds(timeoutMs), *url};
}

}  // namespace

ApiHandler::ApiHandler(std::shared_ptr<EngineApi> engine) : engine_(std::move(engine)) {}

boost::asio::awaitable<ApiResponse> ApiHandler::handle(ApiRequest request) {
    const auto parsed = parseTarget(request.target);
    if (!parsed)
        co_return message(400, "malformed request target");
    const auto& seg = parsed->segments;
    const auto& method = request.method;

    if (seg.empty()) {
        if (method == "GET")
            co_return json(200, Json{{"hello", "clash"}});
        co_return message(405, "method not allowed");
    }

    const auto& head = seg[0];
    if (head == "version" && seg.size() == 1) {
        if (method != "GET")
            co_return message(405, "method not allowed");
        co_return json(200, Json{{"version", engine_->version()}, {"premium", false}});
    }

    if (head == "configs" && seg.size() == 1) {
        if (method == "GET")
            co_return getConfigs();
        if (method == "PATCH")
            co_return patchConfigs(request.body);
        if (method == "PUT") {
            auto reply = co_await putConfigs(request.body);
            co_return reply;
        }
        co_return message(405, "method not allowed");
    }

    if (head == "providers" && seg.size() >= 2 && (seg[1] == "proxies" || seg[1] == "rules")) {
        auto reply = co_await providers(method, seg);
        co_return reply;
    }

    if (head == "configs" && seg.size() == 2 && seg[1] == "check") {
        if (method != "POST")
            co_return message(405, "method not allowed");
        co_return checkConfigs(request.body);
    }

    if (head == "proxies") {
        if (seg.size() == 1) {
            if (method != "GET")
                co_return message(405, "method not allowed");
            co_return ApiResponse{200, proxiesListing()};
        }
        // Names may hold an unescaped "/", so the name is everything between "proxies" and
        // an optional trailing "delay".
        if (method == "GET" && seg.size() >= 3 && seg.back() == "delay") {
            auto name = joinName(seg, 1, seg.size() - 1);
            auto reply = co_await delay(std::move(name), *parsed);
            co_return reply;
        }
        const auto name = joinName(seg, 1, seg.size());
        if (method == "GET") {
            const auto proxy = engine_->proxy(name);
            if (!proxy)
                co_return message(404, "proxy not found: " + name);
            co_return ApiResponse{200, proxyText(*proxy)};
        }
        if (method == "PUT")
            co_return putProxy(name, request.body);
        co_return message(405, "method not allowed");
    }

    // Group names may hold "/" too: the name is everything between "group" and "delay".
    if (head == "group" && seg.size() >= 3 && seg.back() == "delay") {
        if (method != "GET")
            co_return message(405, "method not allowed");
        auto reply = co_await groupDelay(joinName(seg, 1, seg.size() - 1), *parsed);
        co_return reply;
    }

    if (head == "connections") {
        if (seg.size() == 1) {
            if (method == "GET")
                co_return json(200, snapshotJson(co_await engine_->listConnections()));
            if (method == "DELETE") {
                engine_->closeAllConnections();
                co_return noContent();
            }
            co_return message(405, "method not allowed");
        }
        if (seg.size() == 2) {
            if (method != "DELETE")
                co_return message(405, "method not allowed");
            if (!engine_->closeConnection(seg[1]))
                co_return message(404, "connection not found");
            co_return noContent();
        }
    }

    co_return message(404, "not found");
}

std::string ApiHandler::proxiesListing() {
    // The revision is read before the proxies: a change made while the listing is written
    // moves the revision on, and the next request writes a fresh one.
    const auto revision = engine_->proxiesRevision();
    // Without a revision nothing tells whether the kept text is still current, so the listing is
    // then written anew and not stored.
    if (revision) {
        std::lock_guard lock(listingMutex_);
        if (listingRevision_ == revision)
            return listing_;
    }
    // Written outside the lock, so a slow listing does not hold up a request that can use the kept
    // text; two requests may write at the same time.
    std::string text = proxiesText(engine_->proxies());
    if (revision) {
        std::lock_guard lock(listingMutex_);
        // If one request read revision 7 and another, with 8, stored first, the one with 7 leaves
        // the stored text alone and still returns its own.
        if (!listingRevision_ || *revision > *listingRevision_) {  // never replace a newer one
            listingRevision_ = revision;
            listing_ = text;
        }
    }
    return text;
}

ApiResponse ApiHandler::getConfigs() const {
    return json(200, configsJson(engine_->general()));
}

// Two stages can refuse: the parser, which yields a message in place of a patch, and the engine,
// which returns a message on failure and nothing on success. Both become a 400.
ApiResponse ApiHandler::patchConfigs(const std::string& body) {
    auto parsed = parseConfigPatch(body);
    if (auto* error = std::get_if<std::string>(&parsed))
        return message(400, *error);
    if (auto error = engine_->patchGeneral(std::get<GeneralPatch>(parsed)))
        return message(400, *error);
    return noContent();
}

// The profile file a PUT or check body names ({"path": ...}), inside the home directory; a 400
// answer otherwise.
std::variant<std::filesystem::path, ApiResponse> ApiHandler::requestedProfile(
    const std::string& body) const {
    // The last argument turns parse exceptions off: bad JSON gives a discarded value, which is
    // tested before any other use.
    const Json j = Json::parse(body.begin(), body.end(), nullptr, false);
    if (j.is_discarded())
        return message(400, "body is not valid JSON");
    if (!j.is_object())
        return message(400, "body must be a JSON object");
    const auto it = j.find("path");
    if (it == j.end() || !it->is_string())
        return message(400, "\"path\" must name a profile file");
    auto resolved = resolveProfilePath(engine_->homeDir(), it->get<std::string>());
    if (auto* error = std::get_if<std::string>(&resolved))
        return message(400, *error);
    return std::get<std::filesystem::path>(resolved);
}

boost::asio::awaitable<ApiResponse> ApiHandler::putConfigs(const std::string& body) {
    auto requested = requestedProfile(body);
    if (auto* refused = std::get_if<ApiResponse>(&requested))
        co_return *refused;
    if (auto error = engine_->loadProfile(std::get<std::filesystem::path>(requested)))
        co_return message(400, *error);
    co_await engine_->waitForProviders(kProviderWait);
    co_return noContent();
}

boost::asio::awaitable<ApiResponse> ApiHandler::providers(const std::string& method,
                                                          const std::vector<std::string>& seg) {
    const bool proxies = seg[1] == "proxies";
    if (seg.size() == 2) {
        if (method != "GET")
            co_return message(405, "method not allowed");
        if (proxies)
            co_return ApiResponse{200, proxyProvidersText(engine_->proxyProviders())};
        co_return json(200, ruleProvidersJson(engine_->ruleProviders()));
    }
    // Names may hold an unescaped "/", as proxy names may.
    if (proxies && method == "GET" && seg.size() >= 4 && seg.back() == "healthcheck") {
        std::string checked = joinName(seg, 2, seg.size() - 1);
        const auto outcome = co_await engine_->healthCheckProvider(std::move(checked));
        if (!outcome.found)
            co_return message(404, "provider not found");
        co_return noContent();
    }
    std::string name = joinName(seg, 2, seg.size());
    if (method == "GET" && proxies) {
        for (const auto& p : engine_->proxyProviders())
            if (p.name == name)
                co_return ApiResponse{200, proxyProviderText(p)};
        co_return message(404, "provider not found");
    }
    if (method != "PUT")
        co_return message(405, "method not allowed");
    const ProviderKind kind = proxies ? ProviderKind::Proxy : ProviderKind::Rule;
    const auto outcome = co_await engine_->refreshProvider(kind, std::move(name));
    if (!outcome.found)
        co_return message(404, "provider not found");
    if (!outcome.error.empty())
        co_return message(503, outcome.error);
    co_return noContent();
}

ApiResponse ApiHandler::checkConfigs(const std::string& body) const {
    auto requested = requestedProfile(body);
    if (auto* refused = std::get_if<ApiResponse>(&requested))
        return *refused;
    // The check is given the path and not the engine, which supplied only the home directory;
    // loading is left to putConfigs.
    const ProfileCheck check = checkProfileFile(std::get<std::filesystem::path>(requested));
    // A profile that would not load is an answer, not a failed request.
    return json(200, Json{{"valid", check.valid},
                          {"message", check.message},
                          {"proxies", check.proxies},
                          {"groups", check.groups},
                          {"rules", check.rules}});
}

ApiResponse ApiHandler::putProxy(const std::string& group, const std::string& body) {
    const Json j = Json::parse(body.begin(), body.end(), nullptr, false);
    if (j.is_discarded())
        return message(400, "body is not valid JSON");
    if (!j.is_object())
        return message(400, "body must be a JSON object");
    const auto it = j.find("name");
    if (it == j.end() || !it->is_string())
        return message(400, "\"name\" must name a proxy");
    const auto member = it->get<std::string>();

    // An unknown group is a 404 because the request path names it; the other refusals concern the
    // chosen member or the kind of group and are a 400.
    switch (engine_->selectProxy(group, member)) {
        case SelectResult::Ok:
            return noContent();
        case SelectResult::UnknownGroup:
            return message(404, "proxy not found: " + group);
        case SelectResult::NotSelectable:
            return message(400, "\"" + group + "\" is not a Selector group");
        case SelectResult::UnknownMember:
            return message(400, "\"" + member + "\" is not a member of \"" + group + "\"");
    }
    return message(500, "unexpected selection result");
}

boost::asio::awaitable<ApiResponse> ApiHandler::delay(std::string name, const Target& target) {
    auto parameters = delayParameters(target);
    if (auto* refused = std::get_if<ApiResponse>(&parameters))
        co_return *refused;
    auto [timeout, url] = std::get<DelayParameters>(std::move(parameters));
    if (!engine_->proxy(name))
        co_return message(404, "proxy not found: " + name);

    const auto started = std::chrono::steady_clock::now();
    const auto [result, delayMs] = co_await engine_->testDelay(name, std::move(url), timeout);
    if (result == DelayResult::UnknownProxy)
        co_return message(404, "proxy not found: " + name);
    if (delayMs > 0)
        co_return json(200, Json{{"delay", delayMs}});
    if (const std::string failure = engine_->proxyFailure(name); !failure.empty())
        co_return message(503, "proxy '" + name + "': " + failure);
    if (std::chrono::steady_clock::now() - started >= timeout)
        co_return message(504, "Timeout");
    co_return message(503, "An error occurred in the delay test");
}

boost::asio::awaitable<ApiResponse> ApiHandler::groupDelay(std::string name, const Target& target) {
    auto parameters = delayParameters(target);
    if (auto* refused = std::get_if<ApiResponse>(&parameters))
        co_return *refused;
    auto [timeout, url] = std::get<DelayParameters>(std::move(parameters));
    const auto [result, delays] = co_await engine_->testGroupDelay(name, std::move(url), timeout);
    switch (result) {
        case GroupDelayResult::Ok:
            break;
        case GroupDelayResult::UnknownGroup:
            co_return message(404, "group not found: " + name);
        case GroupDelayResult::NotAGroup:
            co_return message(400, "\"" + name + "\" is not a group");
    }
    co_return ApiResponse{200, groupDelayText(delays)};
}

}  // namespace clash::controller
