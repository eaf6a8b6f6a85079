// The routing that sends the machine's traffic into the TUN device (Linux policy routing), and
// the interface the core's own connections left by before. Rules send everything the core does
// not mark into a table of its own whose routes go through the device; the core's own sockets
// carry the mark (os/socket_protect.h) and keep the system's routes. The device's routes leave
// with the device; the core removes every rule and route it added when TUN stops, when the
// process ends by a signal or exit(), and rules a killed core left behind at the next start.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace clash::os {

struct RoutePrefix {
    boost::asio::ip::address network;
    int prefixLength = 0;
};

// DNS to a port (at one address, or any) that is captured even where the LAN keeps its routes.
struct CapturedPort {
    bool udp = true;
    bool tcp = true;
    std::uint16_t port = 53;
    std::optional<boost::asio::ip::address> address;
};

struct RoutingPlan {
    std::string device;
    std::uint32_t table = 2022;
    std::uint32_t priority = 9000;     // of the first rule; the rules take the next few too
    std::uint32_t mark = 0;            // of the core's own sockets
    bool strict = false;               // the LAN through the device too; unhandled families blocked
    bool ipv6 = false;                 // the device carries IPv6
    std::vector<RoutePrefix> include;  // empty: everything
    std::vector<RoutePrefix> exclude;
    std::vector<CapturedPort> capture;
};

class TunRoutes {
public:
    TunRoutes() = default;
    ~TunRoutes() { removeAll(); }
    TunRoutes(const TunRoutes&) = delete;
    TunRoutes& operator=(const TunRoutes&) = delete;

    // Installs the plan's rules and routes; on failure removes what it added and returns a
    // message (naming the missing privilege when that is the cause).
    std::optional<std::string> install(const RoutingPlan& plan);
    // Removes what install() added, newest first. Safe to call more than once.
    void removeAll();
    // Whether every rule install() added is still there (another program may remove them).
    bool intact() const;

private:
    std::vector<std::vector<std::uint8_t>> undo_;       // delete requests, in the order added
    std::vector<std::pair<int, std::uint32_t>> rules_;  // family, priority
};

// The interface of the IPv4 default route with the lowest metric, ignoring `exclude`; nullopt
// when there is none.
std::optional<std::string> defaultRouteInterface(const std::string& exclude);

}  // namespace clash::os
