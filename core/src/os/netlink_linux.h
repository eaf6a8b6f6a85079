// Route netlink messages for the TUN device's routing: building rule, route and address
// requests, sending them with an acknowledgement, and listing the rules in place. Linux only.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <span>
#include <vector>

namespace clash::os::netlink {

// One request: a netlink header, a fixed part and attributes, kept aligned.
class Message {
public:
    Message(std::uint16_t type, std::uint16_t flags, const void* fixed, std::size_t fixedSize);
    void u8(std::uint16_t attr, std::uint8_t v) { add(attr, &v, 1); }
    void u32(std::uint16_t attr, std::uint32_t v) { add(attr, &v, 4); }
    void address(std::uint16_t attr, const boost::asio::ip::address& a);
    void add(std::uint16_t attr, const void* data, std::size_t size);
    // The same request with another type (a delete for what an add installed).
    Message retyped(std::uint16_t type, std::uint16_t flags) const;
    std::span<const std::uint8_t> bytes() const { return bytes_; }
    void* fixed() { return bytes_.data() + kHeaderSize; }

private:
    static constexpr std::size_t kHeaderSize = 16;  // NLMSG_HDRLEN
    std::vector<std::uint8_t> bytes_;
};

// Sends `m` and waits for the kernel's answer: 0 or the errno it reports.
int request(const Message& m);

// A rule as the kernel lists it: family, priority and table (0 when it has none).
struct RuleEntry {
    int family = 0;
    std::uint32_t priority = 0;
    std::uint32_t table = 0;
};
// Every rule of the namespace, IPv4 and IPv6; false when the list cannot be read.
bool listRules(std::vector<RuleEntry>& out);

// A route of `table` as the kernel lists it, enough to delete it again.
struct RouteEntry {
    std::vector<std::uint8_t> request;  // an RTM_DELROUTE for it
};
bool listRoutes(std::uint32_t table, std::vector<RouteEntry>& out);
int requestBytes(std::span<const std::uint8_t> bytes);

// For a signal handler: sends prepared requests without waiting for answers, using only
// async-signal-safe calls. The kernel handles each before the send returns.
void sendWithoutAnswer(const std::uint8_t* bytes, std::size_t size);

}  // namespace clash::os::netlink
