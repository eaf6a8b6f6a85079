// The routes of the development service: one request in, one response out, no sockets.
// The HTTP server (http_server) feeds it; tests may call it directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "login_limiter.hpp"
#include "user_store.hpp"

namespace orvane::devservice {

struct HttpHeader {
    std::string name;
    std::string value;
};

struct ApiRequest {
    std::string method;  // "GET", "POST", ...
    std::string target;  // origin form: path and query
    std::vector<HttpHeader> headers;
    std::string body;

    // The first header of that name (case-insensitive), or nullopt.
    std::optional<std::string> header(std::string_view name) const;
};

struct ApiResponse {
    unsigned status = 200;
    std::string contentType = "application/json; charset=utf-8";
    std::vector<HttpHeader> headers;
    std::string body;
    std::optional<std::filesystem::path> file;  // when set, the body is this file's content
};

class DevService {
public:
    using WallClock = std::function<std::int64_t()>;  // seconds since the Unix epoch

    // Opens (creating) the data directory and the user database in it.
    explicit DevService(ServiceConfig config, LoginLimiter::Clock limiterClock = {},
                        WallClock wallClock = {});
    ~DevService();
    DevService(const DevService&) = delete;
    DevService& operator=(const DevService&) = delete;

    // The address clients reach the service at, ending in "/"; used in every URL the service hands
    // out.
    void setPublicUrl(std::string url);
    const std::string& publicUrl() const { return publicUrl_; }
    const ServiceConfig& config() const { return config_; }
    std::filesystem::path databaseFile() const;

    // Never throws: internal failures become a 500 answer.
    ApiResponse handle(const ApiRequest& request);

private:
    ApiResponse route(const ApiRequest& request);
    ApiResponse cloudDocument() const;
    ApiResponse signIn(const ApiRequest& request, bool registering);
    ApiResponse subscribeInfo(const ApiRequest& request);
    ApiResponse subscriptionDownload(std::string_view token);
    ApiResponse geoipDatabase() const;
    ApiResponse releaseLookup() const;
    ApiResponse website() const;
    ApiResponse sessionAnswer(const UserRecord& user, std::string_view device, const char* message);

    ServiceConfig config_;
    std::string publicUrl_;
    std::string profileYaml_;
    std::string dummyHash_;
    std::unique_ptr<UserStore> store_;
    LoginLimiter limiter_;
    WallClock wallClock_;
    std::mutex mutex_;
};

// JSON answer {"message": message} with that status.
ApiResponse jsonMessage(unsigned status, std::string_view message);

}  // namespace orvane::devservice
