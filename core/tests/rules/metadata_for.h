// A connection's metadata as the rule tests need it: a destination given as a name or an
// address, and where it came from.
#pragma once

#include "common/metadata.h"

#include <boost/asio/ip/address.hpp>

#include <string>

namespace testing_support {

inline clash::Metadata toHost(const std::string& host, std::uint16_t port = 443,
                              const std::string& src = "127.0.0.1", std::uint16_t srcPort = 50000) {
    clash::Metadata md;
    boost::system::error_code ec;
    const auto ip = boost::asio::ip::make_address(host, ec);
    if (ec)
        md.destination.host = host;
    else
        md.destination.ip = ip;
    md.destination.port = port;
    md.sourceIp = boost::asio::ip::make_address(src);
    md.sourcePort = srcPort;
    return md;
}

}  // namespace testing_support
