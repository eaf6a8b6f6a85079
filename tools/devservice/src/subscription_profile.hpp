// The Clash profile served as a subscription, and the headers that describe it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"

namespace orvane::devservice {

inline constexpr std::string_view proxyGroupName = "Proxy";

// YAML with `proxies` (the nodes), one select group "Proxy" offering the nodes and DIRECT,
// and `rules`.
std::string buildProfileYaml(const Json& nodes, const std::vector<std::string>& rules);

// Every byte outside RFC 5987's attr-char set percent-encoded (upper-case hex).
std::string percentEncode(std::string_view text);

// "attachment; filename*=UTF-8''<name percent-encoded>".
std::string contentDisposition(std::string_view name);

// "upload=..; download=..; total=..; expire=..".
std::string subscriptionUserinfo(std::int64_t upload, std::int64_t download, std::int64_t total,
                                 std::int64_t expire);

}  // namespace orvane::devservice
