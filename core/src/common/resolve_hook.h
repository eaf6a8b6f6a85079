// Where the core looks up the names it connects to itself. Normally the system resolver; while
// TUN mode runs, the core's own DNS client instead, because the system resolver's queries would
// enter the TUN device and come back as fake addresses.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace clash {

using ResolveFunction = std::function<boost::asio::awaitable<std::vector<boost::asio::ip::address>>(
    std::string host, boost::system::error_code& ec)>;

// Null: the system resolver.
void setResolveHook(std::shared_ptr<const ResolveFunction> hook);
std::shared_ptr<const ResolveFunction> resolveHook();

}  // namespace clash
