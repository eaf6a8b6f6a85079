// Keeps web pages away from the controller. It has no secret (the desktop client sends none),
// so a page in a browser on the same machine must not be able to drive it: requests that name
// another host (DNS rebinding) or carry a browser's Origin / Sec-Fetch-Site are refused.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace clash::controller {

struct GuardHeaders {
    std::optional<std::string_view> host;
    std::optional<std::string_view> origin;
    std::optional<std::string_view> secFetchSite;
};

// nullopt when the request may go on; otherwise the reason for refusing it (403).
// Host must name the address the controller serves: its IP literal (or "localhost") and,
// when given, its port.
std::optional<std::string> refuseReason(const GuardHeaders& headers,
                                        const boost::asio::ip::tcp::endpoint& served);

}  // namespace clash::controller
