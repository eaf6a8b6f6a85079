// The REST side of the controller, apart from the transport: one request in, one reply out.
// Kept free of Beast so routing and replies can be tested against any EngineApi.
#pragma once

#include "controller/url_text.h"
#include "engine/engine_api.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace clash::controller {

struct ApiRequest {
    std::string method;  // "GET", "PUT", ...
    std::string target;  // as received: "/proxies/HK%2001/delay?timeout=2900&url=..."
    std::string body;
};

struct ApiResponse {
    int status = 200;
    std::string body;  // JSON, or empty (204)
};

class ApiHandler {
public:
    explicit ApiHandler(std::shared_ptr<EngineApi> engine);

    boost::asio::awaitable<ApiResponse> handle(ApiRequest request);

private:
    ApiResponse getConfigs() const;
    ApiResponse patchConfigs(const std::string& body);
    boost::asio::awaitable<ApiResponse> putConfigs(const std::string& body);
    // POST /configs/check {"path": ...}: whether that profile would load, and why not.
    ApiResponse checkConfigs(const std::string& body) const;
    std::variant<std::filesystem::path, ApiResponse> requestedProfile(
        const std::string& body) const;
    ApiResponse putProxy(const std::string& group, const std::string& body);
    boost::asio::awaitable<ApiResponse> delay(std::string name, const Target& target);
    // GET /group/{name}/delay: every member of the group tested at once, one reply.
    boost::asio::awaitable<ApiResponse> groupDelay(std::string name, const Target& target);
    // /providers/proxies[/name[/healthcheck]] and /providers/rules[/name].
    boost::asio::awaitable<ApiResponse> providers(const std::string& method,
                                                  const std::vector<std::string>& segments);
    // The GET /proxies body: clients poll it, so it is kept until the engine reports a change.
    std::string proxiesListing();

    std::shared_ptr<EngineApi> engine_;
    std::mutex listingMutex_;
    std::optional<std::uint64_t> listingRevision_;
    std::string listing_;
};

}  // namespace clash::controller
