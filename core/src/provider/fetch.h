// The core's own downloads (providers' content): a GET over a direct connection kept out of the
// TUN device, bounded in size and in time, following a few redirects, TLS checked against the
// system's roots. The reply is only handed back; what it must look like is the caller's matter.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string>

namespace clash {

struct FetchLimits {
    std::size_t maxBytes = 16u << 20;           // of the body
    std::chrono::milliseconds timeout{30'000};  // for the whole download, redirects included
    int maxRedirects = 5;
};

struct Fetched {
    std::string error;  // empty when a 2xx reply arrived whole
    int status = 0;     // the last reply's status, 0 when none came
    std::string contentType;
    std::string body;
};

// Runs on the caller's executor.
boost::asio::awaitable<Fetched> fetchUrl(std::string url, FetchLimits limits);

}  // namespace clash
