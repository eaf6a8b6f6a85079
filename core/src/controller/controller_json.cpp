#include "controller/controller_json.h"

#include "config/wire.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <cstdio>
#include <unordered_set>

namespace clash::controller {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view networkName(Network network) { return network == Network::Udp ? "udp" : "tcp"; }

std::string_view inboundName(InboundType type) {
    switch (type) {
        case InboundType::Http: return "HTTP";
        case InboundType::Https: return "HTTPS";
        case InboundType::Socks5: return "SOCKS5";
    }
    return "HTTP";
}

std::string addressText(const boost::asio::ip::address& address) {
    if (address.is_unspecified()) return {};
    return address.to_string();
}

// Reads an optional port; a value must be an integer from 0 to 65535.
std::optional<std::string> readPort(const Json& body, const char* key, std::optional<int>& out) {
    const auto it = body.find(key);
    if (it == body.end() || it->is_null()) return std::nullopt;
    if (!it->is_number_integer()) return std::string("\"") + key + "\" must be an integer port";
    const auto value = it->get<std::int64_t>();
    if (value < 0 || value > 65535) return std::string("\"") + key + "\" is out of range (0-65535)";
    out = static_cast<int>(value);
    return std::nullopt;
}

std::optional<std::string> readBool(const Json& body, const char* key, std::optional<bool>& out) {
    const auto it = body.find(key);
    if (it == body.end() || it->is_null()) return std::nullopt;
    if (!it->is_boolean()) return std::string("\"") + key + "\" must be true or false";
    out = it->get<bool>();
    return std::nullopt;
}

}  // namespace

// The enumerations' text forms are those of config.yaml (config/wire); the controller also takes
// "warn" for the warning level.
std::string_view modeName(Mode mode) { return toWire(mode); }

std::string_view logLevelName(LogLevel level) { return toWire(level); }

std::optional<Mode> parseMode(std::string_view text) { return modeFromText(text); }

std::optional<LogLevel> parseLogLevel(std::string_view text) {
    if (lower(text) == "warn") return LogLevel::Warning;
    return logLevelFromText(text);
}

std::string isoTime(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(time.time_since_epoch()).count();
    auto seconds = static_cast<std::time_t>(ms / 1000);
    auto millis = static_cast<int>(ms % 1000);
    if (millis < 0) {
        millis += 1000;
        seconds -= 1;
    }
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
    return buffer;
}

Json configsJson(const GeneralSettings& s) {
    Json j = Json::object();
    j["port"] = 0;
    j["socks-port"] = 0;
    j["redir-port"] = s.redirPort;
    j["tproxy-port"] = s.tproxyPort;
    j["mixed-port"] = s.mixedPort;
    j["allow-lan"] = s.allowLan;
    j["bind-address"] = "*";
    j["mode"] = modeName(s.mode);
    j["log-level"] = logLevelName(s.logLevel);
    j["ipv6"] = s.ipv6;
    j["tun"] = Json{{"enable", s.tunEnable}};
    return j;
}

Json proxyJson(const ProxyInfo& p) {
    Json j = Json::object();
    j["name"] = p.name;
    j["type"] = p.type;
    j["udp"] = p.udp;
    Json history = Json::array();
    for (const auto& record : p.history)
        history.push_back(Json{{"time", isoTime(record.time)}, {"delay", record.delay}});
    j["history"] = std::move(history);
    if (p.isGroup) {
        j["now"] = p.now;
        j["all"] = p.all;
    }
    return j;
}

namespace {

// A JSON string literal for `text`; nlohmann's serialiser does the escaping and replaces
// bytes that are not UTF-8.
void appendString(std::string& out, const std::string& text) {
    out += toText(Json(text));
}

void appendStringList(std::string& out, const std::vector<std::string>& items) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        appendString(out, items[i]);
    }
    out += ']';
}

// The same entry as proxyJson(), written straight into `out`: GET /proxies writes thousands.
void appendProxy(std::string& out, const ProxyInfo& p) {
    out += R"({"name":)";
    appendString(out, p.name);
    out += R"(,"type":)";
    appendString(out, p.type);
    out += p.udp ? R"(,"udp":true,"history":[)" : R"(,"udp":false,"history":[)";
    for (std::size_t i = 0; i < p.history.size(); ++i) {
        if (i > 0) out += ',';
        out += R"({"time":")";
        out += isoTime(p.history[i].time);
        out += R"(","delay":)";
        out += std::to_string(p.history[i].delay);
        out += '}';
    }
    out += ']';
    if (p.isGroup) {
        out += R"(,"now":)";
        appendString(out, p.now);
        out += R"(,"all":)";
        appendStringList(out, p.all);
    }
    out += '}';
}

}  // namespace

std::string proxiesText(const std::vector<ProxyInfo>& proxies) {
    std::string out;
    out.reserve(32 + proxies.size() * 160);
    out += R"({"proxies":{)";
    std::unordered_set<std::string_view> seen;
    seen.reserve(proxies.size());
    bool first = true;
    for (const auto& p : proxies) {
        if (!seen.insert(p.name).second) continue;  // a key appears once
        if (!first) out += ',';
        first = false;
        appendString(out, p.name);
        out += ':';
        appendProxy(out, p);
    }
    out += "}}";
    return out;
}

Json connectionJson(const ConnectionInfo& c) {
    const auto& md = c.metadata;
    std::string destinationIp;
    if (!md.destination.isDomain())
        destinationIp = addressText(md.destination.ip);
    else
        destinationIp = addressText(md.resolvedIp);

    Json metadata = Json::object();
    metadata["network"] = networkName(md.network);
    metadata["type"] = inboundName(md.type);
    metadata["host"] = md.destination.host;
    metadata["processPath"] = "";
    metadata["sourceIP"] = addressText(md.sourceIp);
    metadata["sourcePort"] = std::to_string(md.sourcePort);
    metadata["destinationIP"] = destinationIp;
    metadata["destinationPort"] = std::to_string(md.destination.port);
    metadata["dnsMode"] = "normal";
    metadata["specialProxy"] = "";

    Json j = Json::object();
    j["id"] = c.id;
    j["upload"] = c.upload;
    j["download"] = c.download;
    j["start"] = isoTime(c.start);
    j["chains"] = c.chains;
    j["rule"] = c.rule;
    j["rulePayload"] = c.rulePayload;
    j["metadata"] = std::move(metadata);
    return j;
}

Json snapshotJson(const ConnectionsSnapshot& snapshot) {
    Json connections = Json::array();
    for (const auto& c : snapshot.connections) connections.push_back(connectionJson(c));
    Json j = Json::object();
    j["downloadTotal"] = snapshot.downloadTotal;
    j["uploadTotal"] = snapshot.uploadTotal;
    j["connections"] = std::move(connections);
    return j;
}

Json trafficJson(const TrafficSample& sample) { return Json{{"up", sample.up}, {"down", sample.down}}; }

Json logJson(const LogEntry& entry) {
    Json j = Json::object();
    j["type"] = logLevelName(entry.level);
    j["payload"] = entry.payload;
    return j;
}

Json messageJson(std::string_view message) { return Json{{"message", message}}; }

std::string toText(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::variant<GeneralPatch, std::string> parseConfigPatch(std::string_view body) {
    Json j = Json::parse(body.begin(), body.end(), nullptr, false);
    if (j.is_discarded()) return std::string("body is not valid JSON");
    if (!j.is_object()) return std::string("body must be a JSON object");

    GeneralPatch patch;
    for (const char* key : {"port", "socks-port"}) {
        std::optional<int> value;
        if (auto error = readPort(j, key, value)) return *error;
        if (value && *value != 0)
            return std::string("\"") + key + "\" is not supported; use \"mixed-port\"";
    }
    if (auto e = readPort(j, "mixed-port", patch.mixedPort)) return *e;
    if (auto e = readPort(j, "redir-port", patch.redirPort)) return *e;
    if (auto e = readPort(j, "tproxy-port", patch.tproxyPort)) return *e;
    if (auto e = readBool(j, "allow-lan", patch.allowLan)) return *e;
    if (auto e = readBool(j, "ipv6", patch.ipv6)) return *e;

    if (const auto it = j.find("mode"); it != j.end() && !it->is_null()) {
        if (!it->is_string()) return std::string("\"mode\" must be a text");
        patch.mode = parseMode(it->get_ref<const std::string&>());
        if (!patch.mode) return "unknown mode \"" + it->get<std::string>() + "\"";
    }
    if (const auto it = j.find("log-level"); it != j.end() && !it->is_null()) {
        if (!it->is_string()) return std::string("\"log-level\" must be a text");
        patch.logLevel = parseLogLevel(it->get_ref<const std::string&>());
        if (!patch.logLevel) return "unknown log level \"" + it->get<std::string>() + "\"";
    }
    if (const auto it = j.find("tun"); it != j.end() && !it->is_null()) {
        if (!it->is_object()) return std::string("\"tun\" must be an object");
        if (auto e = readBool(*it, "enable", patch.tunEnable)) return "\"tun\": " + *e;
    }
    return patch;
}

}  // namespace clash::controller
