// Whether a profile would load, without loading it: clients ask before they replace a working
// profile with a freshly downloaded one, so an error page or a cut-off download never takes the
// place of a profile the core runs.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace clash::controller {

struct ProfileCheck {
    bool valid = false;
    std::string message;  // why not, when not valid
    std::size_t proxies = 0;
    std::size_t groups = 0;
    std::size_t rules = 0;
};

// Reads `text` as a profile the way a load does (bounded YAML, proxies, groups and rules, the
// references between them), without touching the running configuration.
ProfileCheck checkProfileText(std::string_view text);

// The same for a file; a file larger than a profile may be is refused unread.
ProfileCheck checkProfileFile(const std::filesystem::path& path);

}  // namespace clash::controller
