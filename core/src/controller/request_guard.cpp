/*
 * Decides from three request headers and the served endpoint whether a request may go on. The
 * browser headers are tested first, then Host is split into name and port and both are compared
 * with the endpoint. No name is resolved, so a foreign domain is refused even if it points at this
 * machine.
 */
#include "controller/request_guard.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace clash::controller {

namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    // The size test must come first, because std::equal reads as many characters from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool hostMatches(std::string_view host, const boost::asio::ip::tcp::endpoint& served) {
    std::string_view name = host;
    // Unset means Host had no port; set but empty, as in "localhost:", is refused below.
    std::optional<std::string_view> port;
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos)
            return false;
        name = host.substr(1, close - 1);
        const auto rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                return false;
            port = rest.substr(1);
        }
    } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
    }

    if (port) {
        unsigned value = 0;
        const auto* end = port->data() + port->size();
        const auto [ptr, ec] = std::from_chars(port->data(), end, value);
        if (port->empty() || ec != std::errc() || ptr != end || value != served.port())
            return false;
    } else if (served.port() != 80) {
        // Clients leave the port out of Host only for the HTTP default, 80.
        return false;
    }

    if (equalsIgnoreCase(name, "localhost"))
        return served.address().is_loopback();
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(std::string(name), ec);
    if (ec)
        return false;
    // Compared as addresses, not text, so "[0:0:0:0:0:0:0:1]" matches ::1.
    return address == served.address();
}

}  // namespace

std::optional<std::string> refuseReason(const GuardHeaders& headers,
                                        const boost::asio::ip::tcp::endpoint& served) {
    if (headers.origin)
        return "requests from web pages are not accepted";
    // Browsers send "none" when the user started the request, such as by typing the address.
    if (headers.secFetchSite && !equalsIgnoreCase(*headers.secFetchSite, "none"))
        return "requests from web pages are not accepted";
    if (!headers.host)
        return "missing Host header";
    if (!hostMatches(*headers.host, served))
        return "Host does not name this controller";
    return std::nullopt;
}

}  // namespace clash::controller
