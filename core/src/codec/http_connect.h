// HTTP CONNECT towards an upstream HTTP proxy: the request we write and the reading of the
// proxy's answer (Beast's parser; the body is never expected). No I/O.
#pragma once

#include "common/metadata.h"

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace clash::codec {

// "CONNECT host:port HTTP/1.1" with Host and, when a user name is given, Basic
// Proxy-Authorization. IPv6 addresses are bracketed.
std::string httpConnectRequest(const Destination& dest, std::string_view user,
                               std::string_view password);

// Reads the proxy's response header from successive views of the received bytes.
class HttpConnectResponse {
public:
    enum class Status { NeedMore, Done, Invalid };

    HttpConnectResponse();
    ~HttpConnectResponse();
    HttpConnectResponse(const HttpConnectResponse&) = delete;
    HttpConnectResponse& operator=(const HttpConnectResponse&) = delete;

    // Offers the bytes not yet consumed; `consumed` tells how many were used. Bytes after the
    // header belong to the tunnel. Headers over 16 KiB are Invalid.
    Status feed(std::span<const std::uint8_t> in, std::size_t& consumed);
    int statusCode() const { return status_; }
    const std::string& reason() const { return reason_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int status_ = 0;
    std::string reason_;
};

}  // namespace clash::codec
