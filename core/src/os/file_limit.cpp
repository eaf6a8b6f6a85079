/*
 * Raises the process's soft descriptor limit, marks off the top of the descriptor table for
 * listeners, and turns connections away when descriptors run out. raiseFileLimit() sets the limit,
 * the boundary and the reserve descriptor; without it, the first slot check works out the boundary
 * from the current limit. The slot checks merely compare numbers and leave closing to the caller,
 * whereas refuseWaitingConnection() accepts and closes by itself. The state is process-wide:
 * atomics for the boundary and the count, a mutex for the reserve.
 */
#include "os/file_limit.h"

#include <algorithm>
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
#if !defined(_WIN32)
int reserveFd = -1;  // guarded by reserveMutex
#endif
std::atomic<std::uint64_t> refused{0};

#if !defined(_WIN32)
// The first of the listeners' slots; -1 until known, 0 when the limit leaves no room for them.
std::atomic<long long> firstListenerSlot{-1};

// A sixteenth of the limit, at most 16: a tiny limit still keeps most slots for connections.
long long listenerSlotsStart(unsigned long long softLimit) {
    // A limit of 1,024 gives 16 slots starting at 1,008; a limit of 64 gives 4 starting at 60;
    // below 16 there are none.
    const unsigned long long slots = std::min<unsigned long long>(16, softLimit / 16);
    if (slots == 0 || softLimit > static_cast<unsigned long long>(1) << 40)
        return 0;
    return static_cast<long long>(softLimit - slots);
}

// The caller holds reserveMutex. A failed open leaves -1, so the next call tries again.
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
    // Used when the kernel's ceiling cannot be read: 1,048,576.
    return 1u << 20;
}

FileLimit raiseOnce() {
    FileLimit result;
    rlimit limit{};
    // On failure both fields stay 0, which raiseFileLimit() takes as unknown and leaves the
    // boundary unset.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return result;
    result.before = limit.rlim_cur;
    result.now = limit.rlim_cur;
    const rlim_t target = usableHard(limit.rlim_max);
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= target)
        return result;
    rlimit raised = limit;
    raised.rlim_cur = target;
    // If the raise is refused, `now` keeps the old limit, so the boundary still matches what is in
    // force.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
        result.now = target;
    return result;
}

long long listenerSlotsNow() {
    long long first = firstListenerSlot.load(std::memory_order_relaxed);
    if (first >= 0)
        return first;
    rlimit limit{};
    first = 0;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        first = listenerSlotsStart(limit.rlim_cur);
    // A result of 0 is stored too, so a failed query is not repeated on each check.
    firstListenerSlot.store(first, std::memory_order_relaxed);
    return first;
}
#endif

}  // namespace

FileLimit raiseFileLimit() {
#if defined(_WIN32)
    return {};
#else
    // The static's initialiser runs once; threads calling meanwhile wait for it and get the same
    // result.
    static const FileLimit once = [] {
        const FileLimit r = raiseOnce();
        if (r.now != 0)
            firstListenerSlot.store(listenerSlotsStart(r.now), std::memory_order_relaxed);
        std::lock_guard lock(reserveMutex);
        reserveLocked();
        return r;
    }();
    return once;
#endif
}

bool inListenerSlots(int fd) {
#if defined(_WIN32)
    (void)fd;
    return false;
#else
    const long long first = listenerSlotsNow();
    // 0 means no slots are kept; without the first test every descriptor would count as a
    // listener's.
    return first > 0 && fd >= first;
#endif
}

bool refuseAccepted(int fd) {
    if (!inListenerSlots(fd))
        return false;
    refused.fetch_add(1, std::memory_order_relaxed);
    return true;
}

bool takesListenerSlot(int fd, boost::system::error_code& ec) {
    if (!inListenerSlots(fd))
        return false;
#if !defined(_WIN32)
    ec = boost::system::error_code(EMFILE, boost::system::system_category());
#else
    (void)ec;  // Windows keeps no listener slots: not reached
#endif
    return true;
}

bool refuseWaitingConnection(int listener) {
#if defined(_WIN32)
    (void)listener;
    return false;
#else
    // Held from the close to the reopening, so two listeners cannot both spend the one reserve.
    std::lock_guard lock(reserveMutex);
    if (reserveFd >= 0) {
        ::close(reserveFd);
        reserveFd = -1;
    }
    // Takes the number just freed. The flags apply to the accepted socket, so `listener` must
    // itself be non-blocking for this to return when nothing waits.
    const int c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c >= 0) {
        ::close(c);
        refused.fetch_add(1, std::memory_order_relaxed);
    }
    // Comes after the accepted socket is closed, so that its descriptor is free for the reserve.
    // If another thread takes it first, the reserve stays empty until a later call.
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
    // EMFILE is the process's own limit, ENFILE the system-wide one.
    return errorValue == EMFILE || errorValue == ENFILE;
#endif
}

}  // namespace clash::os
