// The routes that send the machine's traffic into the TUN device, and the interface the core's
// own connections leave by meanwhile. Routes go into the main table through the device, so the
// system removes them with the device even if the core dies without cleaning up; the core still
// removes exactly the ones it added when TUN stops.
#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include <optional>
#include <string>
#include <vector>

namespace clash::os {

struct Route4 {
    boost::asio::ip::address_v4 network;
    int prefixLength = 0;
};

class TunRoutes {
public:
    TunRoutes() = default;
    ~TunRoutes() { removeAll(); }
    TunRoutes(const TunRoutes&) = delete;
    TunRoutes& operator=(const TunRoutes&) = delete;

    // Adds each route through `device`; on failure removes the ones added so far and returns a
    // message (naming the missing privilege when that is the cause).
    std::optional<std::string> add(const std::string& device, const std::vector<Route4>& routes);
    // Removes what add() installed. Safe to call more than once.
    void removeAll();

private:
    std::string device_;
    std::vector<Route4> added_;
};

// The interface of the IPv4 default route with the lowest metric, ignoring `exclude`; nullopt
// when there is none.
std::optional<std::string> defaultRouteInterface(const std::string& exclude);

}  // namespace clash::os
