#include "os/socket_protect.h"

#include <atomic>
#include <memory>
#include <mutex>

#if defined(__linux__)
#include <sys/socket.h>
#endif

namespace clash::os {

namespace {

std::mutex mutex;
std::shared_ptr<const std::string> current;
std::atomic<bool> marking{false};

std::shared_ptr<const std::string> load() {
    std::lock_guard lock(mutex);
    return current;
}

bool isLoopback(const boost::asio::ip::address& a) {
    if (a.is_loopback())
        return true;
    return a.is_v6() && a.to_v6().is_v4_mapped() &&
           boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).is_loopback();
}

#if defined(__linux__)
bool setMark(int fd) {
    const int mark = static_cast<int>(kOwnRoutingMark);
    return ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0;
}
#endif

}  // namespace

void setBypassInterface(const std::string& name) {
    std::lock_guard lock(mutex);
    current = name.empty() ? nullptr : std::make_shared<const std::string>(name);
}

std::string bypassInterface() {
    auto name = load();
    return name ? *name : std::string();
}

void setMarkOwnSockets(bool on) {
    marking.store(on);
}

bool protectSocket(int fd, const boost::asio::ip::address& destination) {
    if (isLoopback(destination))
        return true;
#if defined(__linux__)
    if (marking.load() && !setMark(fd))
        return false;
    auto name = load();
    return !name || ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name->c_str(),
                                 static_cast<socklen_t>(name->size())) == 0;
#else
    (void)fd;
    return true;
#endif
}

void markServingSocket(int fd) {
#if defined(__linux__)
    (void)setMark(fd);
#else
    (void)fd;
#endif
}

}  // namespace clash::os
