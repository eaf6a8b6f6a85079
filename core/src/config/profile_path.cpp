#include "config/profile_path.h"

#include "os/utf8_path.h"

namespace clash {

namespace fs = std::filesystem;

std::optional<fs::path> pathInsideHome(const fs::path& home, const fs::path& path) {
    std::error_code ec;
    if (home.empty() || path.empty())
        return std::nullopt;
    const fs::path root = fs::canonical(home, ec);
    if (ec)
        return std::nullopt;
    // weakly_canonical follows every link in the part that exists, so a link out of the home
    // directory is seen for what it points at; the part that does not exist yet holds no links
    // and is only folded.
    const fs::path resolved = fs::weakly_canonical(path.is_absolute() ? path : root / path, ec);
    if (ec)
        return std::nullopt;
    auto r = root.begin();
    auto p = resolved.begin();
    for (; r != root.end(); ++r, ++p)
        if (p == resolved.end() || *p != *r)
            return std::nullopt;
    // The home directory itself, or its root written with a trailing separator, is not a file.
    if (p == resolved.end() || p->empty())
        return std::nullopt;
    return resolved;
}

std::variant<fs::path, std::string> resolveProfilePath(const fs::path& home,
                                                       const std::string& requested) {
    if (requested.empty())
        return std::string("\"path\" must name a profile file");
    if (requested.find('\0') != std::string::npos)
        return std::string("\"path\" is not a valid path");
    std::error_code ec;
    if (home.empty() || !fs::is_directory(home, ec))
        return std::string("the home directory is not available");
    fs::path path;
    try {
        path = os::pathFromUtf8(requested);
    } catch (const std::exception&) {
        return std::string("\"path\" is not valid UTF-8");  // Windows converts it to wide text
    }
    const auto resolved = pathInsideHome(home, path);
    if (!resolved)
        return std::string("profile path is outside the home directory");
    if (!fs::exists(*resolved, ec))
        return "profile file not found: " + requested;
    if (!fs::is_regular_file(*resolved, ec))
        return "profile path is not a file: " + requested;
    return *resolved;
}

}  // namespace clash
