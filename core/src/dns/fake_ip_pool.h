// Fake addresses handed out for names in fake-ip mode: one address per name while it is
// remembered, the oldest given away again once the range is used up. Thread-safe.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/network_v4.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace clash::dns {

class FakeIpPool {
public:
    // `reserved` addresses of the range (the TUN device's own, for example) are never handed out.
    FakeIpPool(boost::asio::ip::network_v4 range,
               std::vector<boost::asio::ip::address_v4> reserved);

    boost::asio::ip::address_v4 addressFor(const std::string& host);
    std::optional<std::string> hostFor(boost::asio::ip::address_v4 address) const;
    bool contains(boost::asio::ip::address_v4 address) const;

private:
    std::uint32_t first_ = 0;  // first usable address, host order
    std::uint32_t count_ = 0;  // usable addresses from first_
    std::vector<std::uint32_t> reserved_;
    mutable std::mutex mutex_;
    std::uint32_t cursor_ = 0;  // offset of the next address to hand out
    std::unordered_map<std::string, std::uint32_t> byHost_;
    std::unordered_map<std::uint32_t, std::string> byAddress_;
    std::uint32_t network_ = 0, mask_ = 0;
};

}  // namespace clash::dns
