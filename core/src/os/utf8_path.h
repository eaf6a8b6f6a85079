// Paths as UTF-8 text and back, alike on every system. The C exports, profiles, logs and C
// libraries that take file names (libmaxminddb opens UTF-8 names on Windows) all speak UTF-8,
// while a Windows path is wide text whose plain narrow form would go through the ANSI code page
// and lose every character outside it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace clash::os {

inline std::string utf8Path(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return {text.begin(), text.end()};
}

inline std::filesystem::path pathFromUtf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace clash::os
