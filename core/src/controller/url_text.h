// Request targets as the controller reads them: path segments and query parameters arrive
// percent-encoded (names are UTF-8), and must be decoded before they are compared with names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace clash::controller {

// Decodes %XX escapes. In a query, '+' stands for a space (form encoding); in a path it is
// itself. nullopt for a broken escape ("%G1", a trailing "%") or an encoded NUL.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace);

struct Target {
    std::vector<std::string> segments;  // decoded path segments, empty ones dropped
    std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
};

// Splits "/proxies/HK%2001/delay?timeout=2900&url=..." into decoded segments and parameters.
// Segments are split before decoding, so an encoded "/" stays inside its segment.
// nullopt when the target does not start with '/' or holds a broken escape.
std::optional<Target> parseTarget(std::string_view target);

// The first value of a query parameter, or nullopt.
std::optional<std::string> queryValue(const Target& target, std::string_view key);

}  // namespace clash::controller
