/*
 * Keeps one process-wide hook behind a mutex; readers get their own shared_ptr, so a replaced hook
 * lives until its last holder drops it.
 */
#include "common/resolve_hook.h"

#include <mutex>

namespace clash {

namespace {
std::mutex mutex;
std::shared_ptr<const ResolveFunction> current;
}  // namespace

void setResolveHook(std::shared_ptr<const ResolveFunction> hook) {
    std::lock_guard lock(mutex);
    current = std::move(hook);
}

std::shared_ptr<const ResolveFunction> resolveHook() {
    std::lock_guard lock(mutex);
    return current;
}

}  // namespace clash
