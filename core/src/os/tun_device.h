// The TUN device behind a small interface, so that the TUN inbound does not care which system
// provides it. Linux: /dev/net/tun. A Windows device (Wintun) can implement the same interface.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace clash::os {

struct TunDeviceOptions {
    std::string name;  // as the system shows it; checked by isValidDeviceName
    boost::asio::ip::address_v4 address;
    int prefixLength = 16;
    int mtu = 9000;
};

// Where the system is to complete a packet's checksum: from `start` (the transport header), into
// the field `offset` bytes after it.
struct PartialChecksum {
    std::uint16_t start = 0;
    std::uint16_t offset = 0;
};

class TunDevice {
public:
    virtual ~TunDevice() = default;
    virtual const std::string& name() const = 0;
    virtual int mtu() const = 0;
    // One packet without waiting: its size, or 0 with ec == would_block when none is queued.
    // `partial` set: the system left the TCP/UDP checksum to be filled in (the field holds only
    // the pseudo-header's sum); such a packet may be written back so.
    virtual std::size_t read(std::span<std::uint8_t> buffer,
                             std::optional<PartialChecksum>& partial,
                             boost::system::error_code& ec) = 0;
    // Completes when a packet can be read or the device is closed.
    virtual boost::asio::awaitable<void> waitReadable(boost::system::error_code& ec) = 0;
    // Hands one packet to the system's network stack. A packet whose checksums are complete is
    // taken as valid without another pass over its bytes; a partial one (as read, addresses
    // adjusted) is completed by the system where it needs to be.
    virtual void write(std::span<const std::uint8_t> packet,
                       const std::optional<PartialChecksum>& partial,
                       boost::system::error_code& ec) = 0;
    // Removes the device; pending waits end with operation_aborted.
    virtual void close() = 0;
    // Whether the device still exists and is up (another program may delete it or take it
    // down).
    virtual bool alive() const = 0;
};

// Creates the device, gives it its address and MTU and brings it up. On failure returns null
// and sets `error`, naming the missing privilege when that is the cause; nothing is left
// behind.
std::unique_ptr<TunDevice> openTunDevice(const boost::asio::any_io_executor& ex,
                                         const TunDeviceOptions& options, std::string& error);

// Gives the device an IPv6 address (usable at once: no duplicate address detection on a device
// of our own); a message when that fails (IPv6 switched off, for example).
std::optional<std::string> addDeviceAddress6(const std::string& device,
                                             const boost::asio::ip::address_v6& address,
                                             int prefixLength);

// Letters, digits, '-', '_' and '.', 1 to 15 characters, not "." or "..".
bool isValidDeviceName(const std::string& name);

}  // namespace clash::os
