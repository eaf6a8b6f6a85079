// Reading a file the core takes settings or content from (config.yaml, profiles, providers'
// copies): its size is checked before a byte is read.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace clash {

// The file's text; throws ConfigError when it cannot be read or is larger than `limit`.
std::string readBoundedFile(const std::filesystem::path& path, std::size_t limit);

}  // namespace clash
