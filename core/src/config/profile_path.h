// Where a profile may be read from: a regular file inside the home directory. The controller's
// PUT /configs and the engine's loader both ask here, so the two can never disagree.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace clash {

// `path` (relative paths are taken from `home`) with links followed as far as the path exists
// and "." and ".." folded, when the result lies strictly inside `home` (also resolved). A file
// that does not exist yet can be inside; the home directory itself is not.
std::optional<std::filesystem::path> pathInsideHome(const std::filesystem::path& home,
                                                    const std::filesystem::path& path);

// The resolved path of an existing regular file inside `home`, or a message saying why not.
std::variant<std::filesystem::path, std::string> resolveProfilePath(
    const std::filesystem::path& home, const std::string& requested);

}  // namespace clash
