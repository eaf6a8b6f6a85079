#include "engine/profile_file.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace clash {

ReturnFreedMemory::~ReturnFreedMemory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

void tuneAllocatorForProfiles() {
#if defined(__GLIBC__)
    // Left to itself glibc raises the mapping threshold after the first large block is freed,
    // and a freed 8 MB profile then stays in a thread's arena, where malloc_trim cannot reach it.
    static const bool tuned = ::mallopt(M_MMAP_THRESHOLD, 1 << 20) == 1;
    (void)tuned;
#endif
}

}  // namespace clash
