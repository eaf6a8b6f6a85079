// An http:// or https:// address split into what a client needs to reach it: TLS or not, host,
// port and the request target. Delay tests and provider downloads both read addresses here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace clash {

struct HttpUrl {
    bool tls = false;
    std::string host;  // without the brackets of an IPv6 literal
    std::uint16_t port = 80;
    std::string target = "/";  // path and query, without the fragment

    // "host", "host:port" (the port only when it is not the scheme's), IPv6 in brackets: the
    // Host field's value.
    std::string authority() const;
};

// False when `url` is not an absolute http(s) address with a host and a valid port. User info
// ("user@") is skipped.
bool parseHttpUrl(std::string_view url, HttpUrl& out);

}  // namespace clash
