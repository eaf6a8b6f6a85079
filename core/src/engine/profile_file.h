// Reading a settings or profile file for the engine: bounded in size before it is read, and the
// memory a load leaves behind handed back to the system afterwards.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace clash {

// The file's text; throws ConfigError when it cannot be read or is larger than `limit`.
std::string readBoundedFile(const std::filesystem::path& path, std::size_t limit);

// A profile load allocates a document many times the file's size and frees it in many small
// pieces, which the allocator would otherwise keep; a long-running core gives it back when
// this guard goes.
struct ReturnFreedMemory {
    ReturnFreedMemory() = default;
    ReturnFreedMemory(const ReturnFreedMemory&) = delete;
    ReturnFreedMemory& operator=(const ReturnFreedMemory&) = delete;
    ~ReturnFreedMemory();
};

// Large blocks (profile texts above all) are mapped and unmapped on their own, so a freed one
// never stays in a thread's arena. Called once before the engine starts.
void tuneAllocatorForProfiles();

}  // namespace clash
