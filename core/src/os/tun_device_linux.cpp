#include "os/tun_device.h"

#include "os/netlink_linux.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <optional>

namespace clash::os {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The virtio header before each packet (struct virtio_net_hdr; <linux/virtio_net.h> does not
// compile as C++), in the machine's byte order.
struct VnetHeader {
    std::uint8_t flags = 0;
    std::uint8_t gsoType = 0;  // none: the device offers no segmentation
    std::uint16_t headerLength = 0;
    std::uint16_t gsoSize = 0;
    std::uint16_t csumStart = 0;
    std::uint16_t csumOffset = 0;
};
static_assert(sizeof(VnetHeader) == 10);
constexpr std::uint8_t kNeedsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
constexpr std::uint8_t kDataValid = 2;      // VIRTIO_NET_HDR_F_DATA_VALID

std::string privilegeMessage(const char* what) {
    return std::string("no privilege to ") + what +
           " (the core needs CAP_NET_ADMIN: run it as root or grant that capability)";
}

// The error number is passed by value, since building the text may overwrite errno.
std::string failure(const char* what, int err) {
    if (err == EPERM || err == EACCES)
        return privilegeMessage(what);
    return std::string("cannot ") + what + ": " + std::strerror(err);
}

class LinuxTun final : public TunDevice {
public:
    // Takes over fd, which must already be non-blocking; otherwise read would stall the thread
    // when no packet is queued.
    LinuxTun(const asio::any_io_executor& ex, int fd, std::string name, int mtu)
        : descriptor_(ex, fd), name_(std::move(name)), mtu_(mtu) {}
    ~LinuxTun() override { close(); }

    const std::string& name() const override { return name_; }
    int mtu() const override { return mtu_; }

    std::size_t read(std::span<std::uint8_t> buffer, std::optional<PartialChecksum>& partial,
                     error_code& ec) override {
        VnetHeader h{};
        iovec parts[2] = {{&h, sizeof h}, {buffer.data(), buffer.size()}};
        for (;;) {
            const ssize_t n = ::readv(descriptor_.native_handle(), parts, 2);
            if (n >= static_cast<ssize_t>(sizeof h)) {
                ec = {};
                partial.reset();
                if ((h.flags & kNeedsChecksum) != 0)
                    partial = PartialChecksum{h.csumStart, h.csumOffset};
                return static_cast<std::size_t>(n) - sizeof h;
            }
            if (n >= 0) {
                ec = asio::error::message_size;
                return 0;
            }
            if (errno == EINTR)
                continue;
            ec = error_code(errno, asio::error::get_system_category());
            return 0;
        }
    }

    asio::awaitable<void> waitReadable(error_code& ec) override {
        // as_tuple hands the error back as a value instead of throwing it, so a close during the
        // wait shows up in ec. The caller's ec must outlive the suspension.
        auto [e] = co_await descriptor_.async_wait(asio::posix::stream_descriptor::wait_read,
                                                   asio::as_tuple(asio::use_awaitable));
        ec = e;
    }

    void write(std::span<const std::uint8_t> packet, const std::optional<PartialChecksum>& partial,
               error_code& ec) override {
        VnetHeader h{};
        if (partial) {
            h.flags = kNeedsChecksum;
            h.csumStart = partial->start;
            h.csumOffset = partial->offset;
        } else {
            h.flags = kDataValid;
        }
        iovec parts[2] = {{&h, sizeof h},
                          {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
        for (;;) {
            const ssize_t n = ::writev(descriptor_.native_handle(), parts, 2);
            if (n >= 0) {
                ec = {};
                return;
            }
            if (errno == EINTR)
                continue;
            ec = error_code(errno, asio::error::get_system_category());
            return;
        }
    }

    // Also run by the destructor; closing a descriptor that is already closed does nothing.
    void close() override {
        error_code ignored;
        descriptor_.close(ignored);  // a non-persistent device goes away with its descriptor
    }

    bool alive() const override {
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0)
            return true;  // cannot tell
        ifreq r{};
        std::memcpy(r.ifr_name, name_.c_str(), name_.size());
        const bool up = ::ioctl(s, SIOCGIFFLAGS, &r) == 0 && (r.ifr_flags & IFF_UP) != 0;
        ::close(s);
        return up;
    }

private:
    asio::posix::stream_descriptor descriptor_;
    std::string name_;
    int mtu_;
};

// Sets an interface's address, netmask, MTU and flags through an ordinary socket.
std::optional<std::string> configure(const std::string& name, const TunDeviceOptions& o) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return failure("open a configuration socket", errno);
    // Each step starts from a fresh request because the ifreq parameters share a union, and a
    // leftover value would be read as the next one. The name must be at most 15 bytes, so that the
    // zeroed array still ends it.
    auto request = [&] {
        ifreq r{};
        std::memcpy(r.ifr_name, name.c_str(), name.size());
        return r;
    };
    // sockaddr_in and sockaddr are both 16 bytes on Linux, so the copy fits exactly.
    auto addressOf = [](std::uint32_t hostOrder) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(hostOrder);
        sockaddr out{};
        std::memcpy(&out, &a, sizeof a);
        return out;
    };
    std::optional<std::string> error;
    ifreq r = request();
    r.ifr_mtu = o.mtu;
    if (::ioctl(s, SIOCSIFMTU, &r) < 0)
        error = failure("set the TUN device's MTU", errno);
    if (!error) {
        r = request();
        // Setting the address makes the kernel choose a netmask of its own, so the wanted mask has
        // to be written after this step.
        r.ifr_addr = addressOf(o.address.to_uint());
        if (::ioctl(s, SIOCSIFADDR, &r) < 0)
            error = failure("give the TUN device its address", errno);
    }
    if (!error) {
        r = request();
        // Shifting a 32-bit value by 32 is undefined, so prefix 0 is handled apart. Prefix 16
        // shifts by 16 and gives 0xFFFF0000, which is 255.255.0.0. The prefix must lie between 0
        // and 32.
        const std::uint32_t mask =
            o.prefixLength == 0 ? 0 : ~std::uint32_t{0} << (32 - o.prefixLength);
        r.ifr_netmask = addressOf(mask);
        if (::ioctl(s, SIOCSIFNETMASK, &r) < 0)
            error = failure("set the TUN device's netmask", errno);
    }
    if (!error) {
        r = request();
        // The current flags are read first so that the others survive the update. The comma
        // expression adds the two bits between the calls, and a failed read skips both the change
        // and the write.
        if (::ioctl(s, SIOCGIFFLAGS, &r) < 0 ||
            (r.ifr_flags |= IFF_UP | IFF_RUNNING, ::ioctl(s, SIOCSIFFLAGS, &r) < 0))
            error = failure("bring the TUN device up", errno);
    }
    ::close(s);
    return error;
}

}  // namespace

std::optional<std::string> addDeviceAddress6(const std::string& device,
                                             const asio::ip::address_v6& address,
                                             int prefixLength) {
    const unsigned index = ::if_nametoindex(device.c_str());
    if (index == 0)
        return "the device " + device + " is gone";
    ifaddrmsg a{};
    a.ifa_family = AF_INET6;
    a.ifa_prefixlen = static_cast<unsigned char>(prefixLength);
    a.ifa_flags = IFA_F_NODAD;
    a.ifa_index = index;
    netlink::Message m(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, &a, sizeof a);
    m.address(IFA_LOCAL, address);
    m.address(IFA_ADDRESS, address);
    m.u32(IFA_FLAGS, IFA_F_NODAD);
    if (const int err = netlink::request(m); err != 0)
        return failure("give the TUN device its IPv6 address", err);
    return std::nullopt;
}

std::unique_ptr<TunDevice> openTunDevice(const asio::any_io_executor& ex,
                                         const TunDeviceOptions& options, std::string& error) {
    if (!isValidDeviceName(options.name)) {
        error = "invalid TUN device name";
        return nullptr;
    }
    const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = failure("open /dev/net/tun", errno);
        return nullptr;
    }
    ifreq r{};
    // A virtio header on every packet: checksums need no pass over the bytes on either side.
    r.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    std::memcpy(r.ifr_name, options.name.c_str(), options.name.size());
    if (::ioctl(fd, TUNSETIFF, &r) < 0) {
        const int err = errno;
        ::close(fd);
        error = err == EBUSY ? "the TUN device " + options.name + " is in use by another program"
                             : failure("create a TUN device", err);
        return nullptr;
    }
    const std::string name = r.ifr_name;
    // The system may hand over packets whose checksum is still to be computed; without this
    // it computes every one before the core reads it.
    (void)::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM);
    if (auto e = configure(name, options)) {
        ::close(fd);  // removes the device again
        error = *e;
        return nullptr;
    }
    return std::make_unique<LinuxTun>(ex, fd, name, options.mtu);
}

}  // namespace clash::os
