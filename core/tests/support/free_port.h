// For tests: a loopback port number free for both TCP and UDP, for a server a test starts
// later (a core in another process, a peer under Wine). It is picked below the kernel's
// ephemeral range, where the ports that other tests' sockets bind to 0 or connect from are
// drawn, so the seconds before the server binds it are not a race with the rest of the suite.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>

namespace testsupport {

namespace detail {

inline bool bindable(int type, std::uint16_t port) {
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

}  // namespace detail

// Never the same number twice in one process. The controller's own random ports (10000-19998)
// are left alone too.
inline std::uint16_t freePort() {
    static std::mutex mutex;
    static std::set<std::uint16_t> given;
    static std::mt19937 rng(std::random_device{}());
    unsigned low = 20000, high = 32767;
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) {
        unsigned first = 0, last = 0;
        if (range >> first >> last && first > low + 1000)
            high = first - 1;
    }
    std::lock_guard lock(mutex);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const auto port = static_cast<std::uint16_t>(low + rng() % (high - low + 1));
        if (given.count(port) || !detail::bindable(SOCK_STREAM, port) ||
            !detail::bindable(SOCK_DGRAM, port))
            continue;
        given.insert(port);
        return port;
    }
    throw std::runtime_error("no free loopback port below the ephemeral range");
}

}  // namespace testsupport
