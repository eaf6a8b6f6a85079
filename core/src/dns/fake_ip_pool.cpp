#include "dns/fake_ip_pool.h"

#include <algorithm>

namespace clash::dns {

namespace {
// At most this many names are remembered, whatever the range's size.
constexpr std::uint32_t kMaxEntries = 1u << 20;
}  // namespace

FakeIpPool::FakeIpPool(boost::asio::ip::network_v4 range,
                       std::vector<boost::asio::ip::address_v4> reserved) {
    const int prefix = range.prefix_length();
    mask_ = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    network_ = range.address().to_uint() & mask_;
    const std::uint32_t size = ~mask_ + 1;  // 0 for /0, never used that way (checked on parse)
    // Neither the network address nor the broadcast address.
    first_ = network_ + 1;
    count_ = std::min(size >= 2 ? size - 2 : 0, kMaxEntries);
    for (const auto& a : reserved)
        reserved_.push_back(a.to_uint());
}

bool FakeIpPool::contains(boost::asio::ip::address_v4 address) const {
    return (address.to_uint() & mask_) == network_;
}

boost::asio::ip::address_v4 FakeIpPool::addressFor(const std::string& host) {
    std::lock_guard lock(mutex_);
    if (auto it = byHost_.find(host); it != byHost_.end())
        return boost::asio::ip::address_v4(it->second);
    std::uint32_t address = 0;
    for (std::uint32_t tries = 0; tries <= count_; ++tries) {
        address = first_ + cursor_;
        cursor_ = (cursor_ + 1) % std::max<std::uint32_t>(count_, 1);
        if (std::find(reserved_.begin(), reserved_.end(), address) == reserved_.end())
            break;
    }
    if (auto old = byAddress_.find(address); old != byAddress_.end()) {
        byHost_.erase(old->second);  // the oldest name gives its address away
        byAddress_.erase(old);
    }
    byHost_[host] = address;
    byAddress_[address] = host;
    return boost::asio::ip::address_v4(address);
}

std::optional<std::string> FakeIpPool::hostFor(boost::asio::ip::address_v4 address) const {
    std::lock_guard lock(mutex_);
    if (auto it = byAddress_.find(address.to_uint()); it != byAddress_.end())
        return it->second;
    return std::nullopt;
}

}  // namespace clash::dns
