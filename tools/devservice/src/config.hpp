// Settings of the local development service, read from its JSON config file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane::devservice {

// Keys keep the order in which they were written, so documents and profiles read naturally.
using Json = nlohmann::ordered_json;

class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ServerLimits {
    std::size_t headerLimit = 8 * 1024;
    std::size_t bodyLimit = 64 * 1024;
    std::chrono::milliseconds requestTimeout{15'000};  // reading one request, header and body
    std::chrono::milliseconds idleTimeout{
        30'000};  // waiting for the next request on a kept-alive connection
    std::chrono::milliseconds writeTimeout{
        120'000};  // sending one response (the GeoIP file is ~9 MB)
    int maxConnections = 256;
};

struct SecuritySettings {
    int pbkdf2Iterations = 210'000;
    int maxFailedLogins = 5;
    std::chrono::seconds failedLoginWindow{900};
    std::chrono::seconds sessionLifetime{90 * 24 * 3600};
};

// Figures every new account starts with.
struct TrafficSettings {
    std::int64_t upload = 0;
    std::int64_t download = 0;
    std::int64_t total = 100LL * 1024 * 1024 * 1024;
    std::int64_t expireDays = 365;
};

struct ServiceConfig {
    std::string listenAddress = "127.0.0.1";
    std::uint16_t port = 18080;
    std::string publicUrl;  // empty: derived from the bound address and port
    std::filesystem::path dataDir;
    std::filesystem::path mmdbFile;
    Json release = Json::object();  // answer of the release lookup; always has "tag_name"
    Json cloud = Json::object();    // the carried keys of the cloud document
    Json plan = Json::object();     // the plan shown with every subscription
    TrafficSettings traffic;
    std::string subscriptionName = "Orvane加速器";
    int updateIntervalHours = 24;
    Json nodes = Json::array();  // Clash proxy entries put into every subscription
    std::vector<std::string> rules{"MATCH,Proxy"};
    SecuritySettings security;
    ServerLimits limits;
};

// Reads and checks a config file; relative paths resolve against the file's folder.
ServiceConfig loadConfig(const std::filesystem::path& file);

// Checks a parsed config object; relative paths resolve against baseDir.
ServiceConfig parseConfig(const Json& document, const std::filesystem::path& baseDir);

// The keys of the cloud document that are carried without meaning for the client, in document
// order.
const std::vector<std::string>& carriedCloudKeys();

}  // namespace orvane::devservice
