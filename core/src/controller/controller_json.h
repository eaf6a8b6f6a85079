// The controller's JSON: what the engine reports, in the shapes Clash-compatible clients read,
// and the PATCH /configs body read back into a settings patch.
#pragma once

#include "engine/engine_api.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace clash::controller {

using Json = nlohmann::ordered_json;

// Wire names: modes capitalised, log levels lower case. Text is read back with config/wire.h.
std::string_view modeName(Mode mode);
std::string_view logLevelName(LogLevel level);

// "2024-05-01T08:30:00.123Z" (UTC, milliseconds).
std::string isoTime(std::chrono::system_clock::time_point time);
void appendIsoTime(std::string& out, std::chrono::system_clock::time_point time);

// Appends `text` as a JSON string literal, exactly as toText() writes it: valid UTF-8 passes
// through, quotes, backslashes and control characters are escaped, and text that is not UTF-8
// has its bad bytes replaced.
void appendJsonString(std::string& out, std::string_view text);

Json configsJson(const GeneralSettings& settings);
// One GET /proxies entry, {"name":...,"type":...,"udp":...,"history":[...]} plus "now" and "all"
// for groups, as text: the one writer of that entry, for the listing and for a single proxy.
std::string proxyText(const ProxyInfo& proxy);
// {"proxies":{name: entry, ...}} in engine order, as text. Written entry by entry: an ordered
// JSON object looks keys up linearly, which is quadratic for thousands of proxies.
std::string proxiesText(const std::vector<ProxyInfo>& proxies);
// A group test's results, {member: delay, ...} in the group's member order (0: failed), as text.
std::string groupDelayText(const std::vector<MemberDelay>& delays);
// {"providers":{name: provider, ...}} of GET /providers/proxies, each provider
// {"name","type":"Proxy","vehicleType","proxies":[entries as GET /proxies writes them],
// "updatedAt"} (no "updatedAt" before anything was loaded), as text.
std::string proxyProvidersText(const std::vector<ProxyProviderInfo>& providers);
std::string proxyProviderText(const ProxyProviderInfo& provider);
// {"providers":{name: {"behavior","name","ruleCount","type":"Rule","updatedAt","vehicleType"}}}.
Json ruleProvidersJson(const std::vector<RuleProviderInfo>& providers);
Json connectionJson(const ConnectionInfo& connection);
Json snapshotJson(const ConnectionsSnapshot& snapshot);
Json trafficJson(const TrafficSample& sample);
Json logJson(const LogEntry& entry);
Json messageJson(std::string_view message);

// Serialises compactly; text that is not valid UTF-8 (names and payloads come from profiles and
// the network) is replaced, never thrown on.
std::string toText(const Json& json);

// Reads a PATCH /configs body. Keys that are null or missing leave the setting unchanged;
// unknown keys are ignored. Returns the patch, or a message naming the offending key.
std::variant<GeneralPatch, std::string> parseConfigPatch(std::string_view body);

}  // namespace clash::controller
