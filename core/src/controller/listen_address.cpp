/*
 * Turns a listen setting into a loopback endpoint, and an endpoint back into text. Parsing has no
 * failure result: the text is split into host and port, and whichever half cannot be used falls
 * back on its own.
 */
#include "controller/listen_address.h"

#include <charconv>

namespace clash::controller {

boost::asio::ip::tcp::endpoint parseListenAddress(std::string_view text) {
    std::string_view host = text;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close != std::string_view::npos) {
            host = text.substr(1, close - 1);
            if (close + 1 < text.size() && text[close + 1] == ':')
                port = text.substr(close + 2);
        }
    } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }

    boost::asio::ip::address chosen = boost::asio::ip::make_address_v4("127.0.0.1");
    boost::system::error_code ec;
    const auto parsed = boost::asio::ip::make_address(std::string(host), ec);
    if (!ec && parsed.is_loopback())
        chosen = parsed;

    unsigned short number = 0;
    const auto* end = port.data() + port.size();
    // from_chars stops at the first non-digit: "90x" stores 90 and leaves ptr short of end, so
    // number must be reset.
    if (const auto [ptr, err] = std::from_chars(port.data(), end, number);
        err != std::errc() || ptr != end)
        number = 0;
    return {chosen, number};
}

std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    const auto host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(endpoint.port());
}

}  // namespace clash::controller
