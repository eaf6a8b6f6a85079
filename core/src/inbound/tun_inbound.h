// TUN mode: a TUN device that receives the machine's traffic (with auto-route), its TCP
// connections handed to the kernel's own TCP stack by rewriting addresses between the device
// and a local listener, its UDP datagrams relayed per flow, and its DNS queries answered by the
// core's DNS. Each connection goes through the tunnel like one from the mixed port, listed with
// type "Tun". Stopping undoes everything: routes, device, flows.
#pragma once

#include "config/tun_settings.h"
#include "tunnel/tunnel.h"

#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <string>

namespace clash {

class GeoIp;

struct TunStartParams {
    asio::io_context* ioc = nullptr;
    Tunnel* tunnel = nullptr;
    TunSettings tun;
    DnsSettings dns;
    bool ipv6 = false;  // the general `ipv6`: AAAA answers (unless dns.ipv6 says otherwise)
    std::shared_ptr<const GeoIp> geoIp;  // for the DNS fallback filter; may be null
    std::function<void(LogLevel, std::string)> log;
    // Called once, from any thread, when TUN mode stops working on its own: the device was
    // removed or taken down, or its routing rules were removed. The service has logged the
    // reason; the owner should stop it.
    std::function<void(std::string reason)> failed;
};

class TunService {
public:
    virtual ~TunService() = default;
    // Removes routes and device and ends every flow. Safe to call more than once.
    virtual void stop() = 0;
};

// Starts TUN mode; null with `error` set when it cannot (nothing is left half-configured).
std::unique_ptr<TunService> startTun(const TunStartParams& params, std::string& error);

using TunStarter =
    std::function<std::unique_ptr<TunService>(const TunStartParams& params, std::string& error)>;

}  // namespace clash
