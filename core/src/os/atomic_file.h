// Replacing a file the core keeps (a provider's last good copy) so that it is either the old
// text or the new one, never a mix: the new text goes to a file beside it, reaches the disk, and
// then takes the old one's name in one step.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace clash::os {

// Creates missing parent folders. On failure returns false with `error` saying why; the file at
// `path` is then as it was, and no temporary file is left behind.
bool replaceFile(const std::filesystem::path& path, std::string_view bytes, std::string& error);

}  // namespace clash::os
