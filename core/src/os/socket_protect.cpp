/*
 * Keeps one process-wide interface name behind a mutex and binds sockets to it on Linux. Readers
 * copy the shared pointer under the lock and use the name after releasing it, so a name in use
 * stays alive and unchanged while another thread replaces it.
 */
#include "os/socket_protect.h"

#include <memory>
#include <mutex>

#if defined(__linux__)
#include <sys/socket.h>
#endif

namespace clash::os {

namespace {

std::mutex mutex;
std::shared_ptr<const std::string> current;

std::shared_ptr<const std::string> load() {
    std::lock_guard lock(mutex);
    return current;
}

}  // namespace

void setBypassInterface(const std::string& name) {
    std::lock_guard lock(mutex);
    current = name.empty() ? nullptr : std::make_shared<const std::string>(name);
}

std::string bypassInterface() {
    auto name = load();
    return name ? *name : std::string();
}

bool protectSocket(int fd, const boost::asio::ip::address& destination) {
    auto name = load();
    if (!name || destination.is_loopback())
        return true;
    // is_loopback on an IPv6 address recognises only ::1, so an IPv4 loopback address in mapped
    // form has to be unwrapped before the test.
    if (destination.is_v6() && destination.to_v6().is_v4_mapped() &&
        boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, destination.to_v6())
            .is_loopback())
        return true;
#if defined(__linux__)
    return ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name->c_str(),
                        static_cast<socklen_t>(name->size())) == 0;
#else
    (void)fd;
    return true;
#endif
}

}  // namespace clash::os
