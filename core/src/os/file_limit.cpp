#include "os/file_limit.h"

#include <atomic>
#include <mutex>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <fstream>
#endif

namespace clash::os {

namespace {

std::mutex reserveMutex;
int reserveFd = -1;  // guarded by reserveMutex
std::atomic<std::uint64_t> refused{0};

#if !defined(_WIN32)
void reserveLocked() {
    if (reserveFd < 0)
        reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// RLIM_INFINITY cannot be the soft limit of descriptors; the kernel's own ceiling is used then.
rlim_t usableHard(rlim_t hard) {
    if (hard != RLIM_INFINITY)
        return hard;
    std::ifstream in("/proc/sys/fs/nr_open");
    unsigned long long ceiling = 0;
    if (in >> ceiling && ceiling > 0)
        return static_cast<rlim_t>(ceiling);
    return 1u << 20;
}

FileLimit raiseOnce() {
    FileLimit result;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return result;
    result.before = limit.rlim_cur;
    result.now = limit.rlim_cur;
    const rlim_t target = usableHard(limit.rlim_max);
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= target)
        return result;
    rlimit raised = limit;
    raised.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
        result.now = target;
    return result;
}
#endif

}  // namespace

FileLimit raiseFileLimit() {
#if defined(_WIN32)
    return {};
#else
    static const FileLimit once = [] {
        const FileLimit r = raiseOnce();
        std::lock_guard lock(reserveMutex);
        reserveLocked();
        return r;
    }();
    return once;
#endif
}

bool refuseWaitingConnection(int listener) {
#if defined(_WIN32)
    (void)listener;
    return false;
#else
    std::lock_guard lock(reserveMutex);
    if (reserveFd >= 0) {
        ::close(reserveFd);
        reserveFd = -1;
    }
    const int c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c >= 0) {
        ::close(c);
        refused.fetch_add(1, std::memory_order_relaxed);
    }
    reserveLocked();
    return c >= 0;
#endif
}

std::uint64_t refusedConnections() {
    return refused.load(std::memory_order_relaxed);
}

bool isOutOfDescriptors(int errorValue) {
#if defined(_WIN32)
    (void)errorValue;
    return false;
#else
    return errorValue == EMFILE || errorValue == ENFILE;
#endif
}

}  // namespace clash::os
