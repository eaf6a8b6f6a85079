/*
 * Compares the process names and paths in rules with those of running programs, and cuts a file
 * name out of a path. Both matchers share `sameText`, whose case rule is fixed per platform at
 * compile time. Systems other than Windows and Linux also get a lookup here that finds no owner
 * for any socket.
 */
#include "os/socket_owner.h"

#include <algorithm>

namespace clash::os {

namespace {

#if defined(_WIN32)
constexpr bool kFoldCase = true;
#else
constexpr bool kFoldCase = false;
#endif

char foldAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameText(std::string_view a, std::string_view b) {
    if (!kFoldCase)
        return a == b;
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return foldAscii(x) == foldAscii(y);
           });
}

}  // namespace

std::string_view fileNameOf(std::string_view path) {
#if defined(_WIN32)
    const auto cut = path.find_last_of("\\/");
#else
    const auto cut = path.rfind('/');
#endif
    // "/usr/bin/curl" is cut at 8 and gives "curl"; a path ending in a separator gives an empty
    // name. The result points into the memory behind `path`.
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool processNameMatches(std::string_view payload, std::string_view name) {
    // A process that could not be told has an empty name, which must not match an empty payload.
    if (name.empty())
        return false;
    if (sameText(payload, name))
        return true;
#if defined(_WIN32)
    // "chrome" for "chrome.exe", as users write it.
    constexpr std::string_view kExe = ".exe";
    // The length test comes first so that `substr` stays in range: 6 + 4 = 10 for "chrome".
    return name.size() == payload.size() + kExe.size() &&
           sameText(name.substr(payload.size()), kExe) &&
           sameText(name.substr(0, payload.size()), payload);
#else
    return false;
#endif
}

bool processPathMatches(std::string_view payload, std::string_view path) {
    return !path.empty() && sameText(payload, path);
}

#if !defined(_WIN32) && !defined(__linux__)
namespace {
struct NoSocketOwners final : SocketOwners {
    std::vector<std::uint32_t> owners(std::span<const SocketQuery> queries) override {
        return std::vector<std::uint32_t>(queries.size(), 0);
    }
    ProcessInfo image(std::uint32_t) override { return {}; }
};
}  // namespace

std::unique_ptr<SocketOwners> makeSystemSocketOwners() {
    return std::make_unique<NoSocketOwners>();
}
#endif

}  // namespace clash::os
