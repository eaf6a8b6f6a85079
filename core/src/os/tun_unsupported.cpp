// Systems without a TUN implementation yet (Windows until a Wintun device is added): TUN mode
// reports that it is unavailable and changes nothing.
#include "os/tun_device.h"
#include "os/tun_routes.h"

namespace clash::os {

std::unique_ptr<TunDevice> openTunDevice(const boost::asio::any_io_executor&,
                                         const TunDeviceOptions&, std::string& error) {
    error = "TUN mode is not available on this system yet";
    return nullptr;
}

std::optional<std::string> addDeviceAddress6(const std::string&, const boost::asio::ip::address_v6&,
                                             int) {
    return std::string("TUN mode is not available on this system yet");
}

std::optional<std::string> TunRoutes::install(const RoutingPlan&) {
    return std::string("TUN routes are not available on this system yet");
}

void TunRoutes::removeAll() {
    undo_.clear();
    rules_.clear();
}

bool TunRoutes::intact() const {
    return true;
}

std::optional<std::string> defaultRouteInterface(const std::string&) {
    return std::nullopt;
}

}  // namespace clash::os
