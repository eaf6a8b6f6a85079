// The DNS listener (`dns.listen`): queries over UDP answered by the core's resolver.
#pragma once

#include "dns/dns_resolver.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <memory>
#include <optional>
#include <string>

namespace clash::dns {

namespace asio = boost::asio;

class DnsServer {
public:
    DnsServer(asio::io_context& ioc, std::shared_ptr<DnsResolver> resolver);
    ~DnsServer();
    // "host:port" (host may be empty or "0.0.0.0" for every address); an error message when it
    // cannot be bound.
    std::optional<std::string> start(const std::string& listen);
    void stop();
    std::uint16_t port() const { return port_; }

    struct State;

private:
    std::shared_ptr<State> state_;
    std::uint16_t port_ = 0;
};

}  // namespace clash::dns
