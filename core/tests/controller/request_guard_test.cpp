/*
 * Checks which HTTP requests the guard lets through, given the endpoint the server listens on and
 * three request headers. A table drives the IPv4 cases through one parameterised test, while the
 * IPv6 and port 80 cases have tests of their own because they need a different endpoint. The guard
 * returns a reason to refuse, so an empty result means the request is allowed.
 */
#include "controller/request_guard.h"

#include <gtest/gtest.h>

namespace clash::controller {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

// An unset optional stands for a header that was not sent, which differs from one sent empty: a
// missing Origin passes, an empty one is refused.
struct GuardCase {
    const char* what;
    std::optional<std::string_view> host;
    std::optional<std::string_view> origin;
    std::optional<std::string_view> secFetchSite;
    bool allowed;
};

class GuardV4Test : public ::testing::TestWithParam<GuardCase> {};

TEST_P(GuardV4Test, Decides) {
    const auto& c = GetParam();
    const tcp::endpoint served(make_address("127.0.0.1"), 14567);
    const auto reason = refuseReason({c.host, c.origin, c.secFetchSite}, served);
    // A refusal's reason is added to the failure message, so a wrongly refused row says why.
    EXPECT_EQ(!reason.has_value(), c.allowed) << c.what << (reason ? ": " + *reason : "");
}

// The overflow row is 2^32 + 14567, which would wrap to the right port in 32-bit arithmetic and so
// must be caught while parsing.
INSTANTIATE_TEST_SUITE_P(
    Table, GuardV4Test,
    ::testing::Values(
        GuardCase{"the client's own request", "127.0.0.1:14567", {}, {}, true},
        GuardCase{"localhost", "localhost:14567", {}, {}, true},
        GuardCase{"LOCALHOST", "LOCALHOST:14567", {}, {}, true},
        GuardCase{"user opened the address in a browser tab", "127.0.0.1:14567", {}, "none", true},
        GuardCase{"no Host", {}, {}, {}, false}, GuardCase{"empty Host", "", {}, {}, false},
        GuardCase{"rebound domain", "evil.example:14567", {}, {}, false},
        GuardCase{"other port", "127.0.0.1:80", {}, {}, false},
        GuardCase{"no port", "127.0.0.1", {}, {}, false},
        GuardCase{"empty port", "127.0.0.1:", {}, {}, false},
        GuardCase{"port with junk", "127.0.0.1:14567x", {}, {}, false},
        GuardCase{"port overflow", "127.0.0.1:4294981863", {}, {}, false},
        GuardCase{"other loopback", "127.0.0.2:14567", {}, {}, false},
        GuardCase{"LAN address", "192.168.1.5:14567", {}, {}, false},
        GuardCase{"ipv6 loopback for a v4 server", "[::1]:14567", {}, {}, false},
        GuardCase{"broken brackets", "[127.0.0.1:14567", {}, {}, false},
        GuardCase{"page origin", "127.0.0.1:14567", "http://evil.example", {}, false},
        GuardCase{"sandboxed page", "127.0.0.1:14567", "null", {}, false},
        GuardCase{"empty origin", "127.0.0.1:14567", "", {}, false},
        GuardCase{"own origin", "127.0.0.1:14567", "http://127.0.0.1:14567", {}, false},
        GuardCase{"cross-site fetch", "127.0.0.1:14567", {}, "cross-site", false},
        GuardCase{"same-site fetch", "127.0.0.1:14567", {}, "same-site", false}));

// The IPv6 literal needs its brackets and a colon before the port, and the IPv4 loopback does not
// stand in for ::1.
TEST(GuardTest, Ipv6Server) {
    const tcp::endpoint served(make_address("::1"), 9090);
    EXPECT_FALSE(refuseReason({"[::1]:9090", {}, {}}, served));
    EXPECT_FALSE(refuseReason({"localhost:9090", {}, {}}, served));
    EXPECT_TRUE(refuseReason({"127.0.0.1:9090", {}, {}}, served));
    EXPECT_TRUE(refuseReason({"[::1]x9090", {}, {}}, served));
}

// With no port in Host, 80 is assumed, so the bare address matches here but is refused by the
// table's server on 14567.
TEST(GuardTest, DefaultPortMayBeOmittedOnlyOnPort80) {
    const tcp::endpoint served(make_address("127.0.0.1"), 80);
    EXPECT_FALSE(refuseReason({"127.0.0.1", {}, {}}, served));
}

}  // namespace
}  // namespace clash::controller
