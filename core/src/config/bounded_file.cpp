#include "config/bounded_file.h"

#include "config/config_error.h"

#include <fstream>

namespace clash {

namespace fs = std::filesystem;

std::string readBoundedFile(const fs::path& path, std::size_t limit) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec)
        throw ConfigError("cannot read " + path.string() + ": " + ec.message());
    if (size > limit)
        throw ConfigError("the file is larger than " + std::to_string(limit) + " bytes");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw ConfigError("cannot open " + path.string());
    std::string text;
    text.resize(static_cast<std::size_t>(size));
    in.read(text.data(), static_cast<std::streamsize>(size));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

}  // namespace clash
