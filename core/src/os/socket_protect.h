// Keeps the core's own connections out of the TUN device while it captures the machine's
// traffic: every socket the core opens towards an upstream carries the core's routing mark
// (which the TUN routing rules let through to the system's routes) and, with
// auto-detect-interface, is bound to the interface that carried the default route before TUN
// started. Loopback destinations are left alone.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <string>

namespace clash::os {

// The routing mark of the core's own sockets.
constexpr std::uint32_t kOwnRoutingMark = 0x4f52;

// Empty: no binding (TUN off, or auto-detect-interface off).
void setBypassInterface(const std::string& name);
std::string bypassInterface();
// Whether sockets towards upstreams get the mark (while the TUN routing rules are in place).
void setMarkOwnSockets(bool on);

// Marks and binds the open socket `fd` for a connection to `destination`; false when that
// failed (the connection would loop into the device, so the caller should give up on it).
bool protectSocket(int fd, const boost::asio::ip::address& destination);

// For sockets the core serves on (listeners, relays that answer LAN clients): the mark, so that
// their answers keep the system's routes whenever TUN routing is on. Best effort: without
// CAP_NET_ADMIN the mark cannot be set, and then TUN cannot be on either.
void markServingSocket(int fd);

}  // namespace clash::os
