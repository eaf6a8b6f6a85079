// Reading a settings or profile file for the engine: bounded in size before it is read
// (config/bounded_file.h), and the memory a load leaves behind handed back to the system
// afterwards.
#pragma once

#include "config/bounded_file.h"

namespace clash {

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
