/*
 * Adds and removes IPv4 interface routes with ioctl calls, and picks the default route's interface
 * out of the kernel's route table in /proc. Each route installed is recorded, and removal walks
 * that record, so routes that were there before stay. The record has no lock, so calls on one
 * object must not overlap.
 */
#include "os/tun_routes.h"

#include <arpa/inet.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

namespace clash::os {

namespace {

sockaddr addressOf(std::uint32_t hostOrder) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(hostOrder);
    sockaddr out{};
    std::memcpy(&out, &a, sizeof a);
    return out;
}

// SIOCADDRT/SIOCDELRT: an interface route in the main table, without a gateway.
int routeIoctl(unsigned long request, const std::string& device, const Route4& r) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return errno;
    rtentry e{};
    // The kernel refuses a destination with bits set outside the mask, so the host bits are
    // cleared: 0x0A010203 with prefix 8 becomes 0x0A000000. Prefix 0 is handled apart because a
    // shift by 32 is undefined.
    const std::uint32_t mask = r.prefixLength == 0 ? 0 : ~std::uint32_t{0} << (32 - r.prefixLength);
    e.rt_dst = addressOf(r.network.to_uint() & mask);
    e.rt_genmask = addressOf(mask);
    e.rt_flags = RTF_UP;
    std::string name = device;  // the call takes a non-const pointer
    e.rt_dev = name.data();
    const int rc = ::ioctl(s, request, &e);
    // The error number is taken before close can overwrite it; 0 stands for success.
    const int err = rc < 0 ? errno : 0;
    ::close(s);
    return err;
}

}  // namespace

std::optional<std::string> TunRoutes::add(const std::string& device,
                                          const std::vector<Route4>& routes) {
    // Routes from an earlier call must go while device_ still names the device they were added
    // through.
    removeAll();
    device_ = device;
    for (const Route4& r : routes) {
        const int err = routeIoctl(SIOCADDRT, device, r);
        if (err == EEXIST)
            continue;  // already there (not ours): leave it alone
        // The rollback makes further system calls, but err already holds the cause that the
        // message reports.
        if (err != 0) {
            removeAll();
            const std::string what = r.network.to_string() + "/" + std::to_string(r.prefixLength);
            if (err == EPERM || err == EACCES)
                return "no privilege to change routes (the core needs CAP_NET_ADMIN: run it as "
                       "root or grant that capability)";
            return "cannot add the route " + what + " through " + device + ": " +
                   std::strerror(err);
        }
        added_.push_back(r);
    }
    return std::nullopt;
}

void TunRoutes::removeAll() {
    // Newest first, ignoring each result, so that one failed removal does not keep the rest in
    // place.
    for (auto it = added_.rbegin(); it != added_.rend(); ++it)
        routeIoctl(SIOCDELRT, device_, *it);  // ESRCH: gone with the device already
    added_.clear();
}

std::optional<std::string> defaultRouteInterface(const std::string& exclude) {
    // Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask ... (hex, network order)
    std::ifstream in("/proc/net/route");
    std::string line;
    // If the file cannot be opened, this read and the loop's both fail and the result is nullopt.
    std::getline(in, line);  // header
    std::optional<std::string> best;
    long bestMetric = std::numeric_limits<long>::max();
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string iface, dst, gw, flags, ref, use, metric, mask;
        if (!(f >> iface >> dst >> gw >> flags >> ref >> use >> metric >> mask))
            continue;
        // The mask has to be zero too: a route covering the lower half of the address space also
        // has destination 00000000, but its mask is not zero.
        if (dst != "00000000" || mask != "00000000" || iface == exclude)
            continue;
        const long m = std::strtol(metric.c_str(), nullptr, 10);
        // Among equal metrics the first line wins: with 600, 100 and 100 the second line is
        // chosen, since the third is not lower.
        if ((std::strtoul(flags.c_str(), nullptr, 16) & RTF_UP) == 0 || m >= bestMetric)
            continue;
        best = iface;
        bestMetric = m;
    }
    return best;
}

}  // namespace clash::os
