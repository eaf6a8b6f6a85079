/*
 * Finds out whether a TUN device can be created by creating one and dropping it at once, and turns
 * a failure into a message. A replacement function, if one is set, runs instead of that check.
 */
#include "os/tun_probe.h"

#include <mutex>

#if defined(__linux__)
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#endif

namespace clash::os {

namespace {

std::mutex probeMutex;
// The static inside the function is built on first use, so it is ready even during the start-up of
// other static objects. Callers hold probeMutex for as long as they use the reference.
std::function<std::optional<std::string>()>& override() {
    static std::function<std::optional<std::string>()> f;
    return f;
}

std::optional<std::string> realProbe() {
#if defined(__linux__)
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        // Kept in a local because building the message may change errno.
        const int err = errno;
        if (err == EACCES || err == EPERM)
            return std::string(
                "no privilege to create a TUN device (run as administrator/root or grant "
                "CAP_NET_ADMIN)");
        return std::string("cannot open /dev/net/tun: ") + std::strerror(err);
    }
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    // An empty name lets the kernel pick one; the device disappears when fd closes.
    const int rc = ::ioctl(fd, TUNSETIFF, &ifr);
    // Read before close for the same reason: the outcome of the ioctl decides the answer, not that
    // of the close.
    const int err = errno;
    ::close(fd);
    if (rc < 0) {
        if (err == EPERM || err == EACCES)
            return std::string(
                "no privilege to create a TUN device (run as administrator/root or grant "
                "CAP_NET_ADMIN)");
        return std::string("cannot create a TUN device: ") + std::strerror(err);
    }
    return std::nullopt;
#elif defined(_WIN32)
    // Wintun needs administrator rights and its driver; not wired up yet.
    return std::string(
        "no privilege to create a TUN device: TUN is not available on this system yet");
#else
    return std::string("TUN is not supported on this system");
#endif
}

}  // namespace

std::optional<std::string> probeTun() {
    // The function is copied under the lock and called after its release, so a slow probe holds
    // nobody up and a probe that calls setTunProbeForTesting does not deadlock.
    std::function<std::optional<std::string>()> f;
    {
        std::lock_guard lock(probeMutex);
        f = override();
    }
    return f ? f() : realProbe();
}

void setTunProbeForTesting(std::function<std::optional<std::string>()> probe) {
    std::lock_guard lock(probeMutex);
    override() = std::move(probe);
}

}  // namespace clash::os
