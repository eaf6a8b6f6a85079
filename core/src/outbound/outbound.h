// The seam between the engine and every way of reaching a destination: DIRECT, REJECT,
// upstream proxy protocols, and proxy groups (which delegate to a member).
#pragma once

#include "common/metadata.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace YAML {
class Node;
}

namespace clash {

namespace asio = boost::asio;
using boost::system::error_code;

// A connected byte stream through an outbound: a TCP socket, a TLS stream, an encrypted tunnel.
// Expected failures come back in `ec`; nothing here throws for network errors.
class ProxyStream {
public:
    virtual ~ProxyStream() = default;
    // Reads at least one byte. At the end of the stream: 0 and ec == asio::error::eof.
    virtual asio::awaitable<std::size_t> readSome(asio::mutable_buffer buffer, error_code& ec) = 0;
    // Writes the whole buffer.
    virtual asio::awaitable<void> writeAll(asio::const_buffer buffer, error_code& ec) = 0;
    // Half-close: no more writes from our side (the peer may still send).
    virtual asio::awaitable<void> shutdownWrite(error_code& ec) = 0;
    // Closes at once; pending operations end with operation_aborted.
    virtual void close() = 0;
    // Completes when a read would find data (or the stream ended), so an idle relay need not
    // hold a buffer. The default completes at once: streams that decode in user space may
    // already hold bytes.
    virtual asio::awaitable<void> waitReadable(error_code& ec) {
        ec = {};
        co_return;
    }
    // True while a proxy's tunnel has not heard from its server although the protocol answers
    // (VMess and VLESS send a response header, Shadowsocks and Trojan at least one byte): a
    // tunnel that ends so was most likely refused for its credentials.
    virtual bool awaitingAnswer() const { return false; }
};

// UDP datagrams through an outbound.
class PacketConn {
public:
    virtual ~PacketConn() = default;
    virtual asio::awaitable<void> sendTo(asio::const_buffer payload, const Destination& to,
                                         error_code& ec) = 0;
    // Receives one datagram; `from` names its sender as the upstream reports it.
    virtual asio::awaitable<std::size_t> receiveFrom(asio::mutable_buffer payload,
                                                     Destination& from, error_code& ec) = 0;
    virtual void close() = 0;
};

class Outbound {
public:
    explicit Outbound(std::string name) : name_(std::move(name)) {}
    virtual ~Outbound() = default;
    Outbound(const Outbound&) = delete;
    Outbound& operator=(const Outbound&) = delete;

    const std::string& name() const { return name_; }
    // The kind as the controller reports it: "Direct", "Reject", "Http", "Socks5",
    // "Shadowsocks", "Trojan", or a group type ("Selector", "URLTest", "Fallback", "LoadBalance").
    virtual std::string_view typeName() const = 0;
    virtual bool supportsUdp() const { return false; }

    // Opens a stream to md.destination on the caller's executor. On success appends the names
    // of the outbounds that carried it to `chains`, innermost first (["HK 01", "Proxy"]).
    virtual asio::awaitable<std::unique_ptr<ProxyStream>> dialTcp(const Metadata& md,
                                                                  std::vector<std::string>& chains,
                                                                  error_code& ec) = 0;
    // Opens a datagram relay; the default refuses (ec = operation_not_supported).
    virtual asio::awaitable<std::unique_ptr<PacketConn>> listenUdp(const Metadata& md,
                                                                   std::vector<std::string>& chains,
                                                                   error_code& ec);

private:
    std::string name_;
};

}  // namespace clash
