// HTTP CONNECT towards an upstream HTTP proxy: the request we write and the reading of the
// proxy's answer; the same reading of a response head serves the WebSocket upgrade and the
// fake HTTP exchanges of transports and plugins (Beast's parser; the body is never read). No I/O.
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

// Reads a response header from successive views of the received bytes.
class HttpResponseHead {
public:
    enum class Status { NeedMore, Done, Invalid };

    HttpResponseHead();
    ~HttpResponseHead();
    HttpResponseHead(const HttpResponseHead&) = delete;
    HttpResponseHead& operator=(const HttpResponseHead&) = delete;

    // Offers the bytes not yet consumed; `consumed` tells how many were used. Bytes after the
    // header belong to the tunnel. Headers over 16 KiB are Invalid.
    Status feed(std::span<const std::uint8_t> in, std::size_t& consumed);
    int statusCode() const { return status_; }
    const std::string& reason() const { return reason_; }
    // A header field's value once Done; empty when absent.
    std::string field(std::string_view name) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int status_ = 0;
    std::string reason_;
};

using HttpConnectResponse = HttpResponseHead;

// Header field names compare without regard to case.
bool sameFieldName(std::string_view a, std::string_view b);

}  // namespace clash::codec
