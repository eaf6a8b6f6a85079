// HTTP proxy requests as the mixed port reads them: the request head (request line and
// fields, parsed by Beast), the proxy target (absolute URI or CONNECT authority), the head
// forwarded upstream, and a framer that finds where a message ends so the bytes of bodies can
// be passed on unchanged.
#pragma once

#include "common/metadata.h"

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace clash {

struct HttpRequestHead {
    std::string method;
    std::string target;
    unsigned version = 11;  // 10 or 11
    std::vector<std::pair<std::string, std::string>> fields;
    bool keepAlive = false;

    bool isConnect() const { return method == "CONNECT"; }
    // The first field of that name (case-insensitive), or empty.
    std::string_view field(std::string_view name) const;
};

// Where a proxy request goes.
struct ProxyTarget {
    Destination destination;
    std::string originForm;  // "/path?query" for forwarded requests; empty for CONNECT
};

// Parses "host", "1.2.3.4" or "[::1]"-less IPv6 text plus a port into a destination:
// IP literals become addresses, names are checked for characters a host name cannot hold.
bool makeDestination(std::string_view host, std::uint16_t port, Destination& out);

// CONNECT "host:port", or an absolute "http://host[:port]/path" URI. False when the target
// is not a proxy request this core serves (origin-form, https:// URIs, bad authority).
bool parseProxyTarget(const HttpRequestHead& head, ProxyTarget& out);

// The head sent upstream for a forwarded request: origin-form target, the client's fields
// without the hop-by-hop proxy ones, and Connection: keep-alive / close as the client wants.
std::string forwardHead(const HttpRequestHead& head, std::string_view originForm);

// Incremental message parser. Feed bytes with put(): it returns how many it used (forward
// exactly those); once the head is complete, head() holds it. Bodies are not kept.
class HttpMessageReader {
public:
    enum class Kind { Request, Response };
    HttpMessageReader(Kind kind, std::uint32_t headerLimit, std::uint64_t bodyLimit);
    ~HttpMessageReader();
    HttpMessageReader(const HttpMessageReader&) = delete;
    HttpMessageReader& operator=(const HttpMessageReader&) = delete;

    // need_more (boost::beast::http::error::need_more) asks for more bytes, other codes are fatal.
    std::size_t put(std::string_view data, boost::system::error_code& ec);
    // The peer closed: ends a message whose length is "until the end".
    void putEof(boost::system::error_code& ec);
    // A response to HEAD has no body whatever its fields say.
    void skipBody();

    bool headDone() const;
    bool done() const;
    bool keepAlive() const;
    const HttpRequestHead& head() const;  // requests
    int status() const;                   // responses

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

bool isNeedMore(const boost::system::error_code& ec);

}  // namespace clash
