// Keeps the core's own connections out of the TUN device while it captures the machine's
// traffic: every socket the core opens towards an upstream is bound to the interface that
// carried the default route before TUN started. Loopback destinations are left alone.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <string>

namespace clash::os {

// Empty: no binding (TUN off, or auto-detect-interface off).
void setBypassInterface(const std::string& name);
std::string bypassInterface();

// Binds the open socket `fd` for a connection to `destination`; false when that failed (the
// connection would loop into the device, so the caller should give up on it).
bool protectSocket(int fd, const boost::asio::ip::address& destination);

}  // namespace clash::os
