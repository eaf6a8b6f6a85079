/*
 * Checks the server side of the SOCKS5 handshake as functions on byte sequences, without a socket.
 * Parsing has three outcomes: a full message with the number of bytes it used, a wish for more
 * bytes, or a refusal. The tables pin where one outcome turns into another, since a short read
 * must wait while a wrong byte must be refused. Output values are compared only for the outcome
 * that gives them a meaning. Replies and the method choice are checked the other way, from values
 * to bytes.
 */
#include "codec/socks5_server.h"

#include <gtest/gtest.h>

#include <vector>

using namespace clash;
using namespace clash::socks5;
using Bytes = std::vector<std::uint8_t>;

namespace {

struct GreetingCase {
    const char* name;
    Bytes in;
    Parse expected;
    std::size_t consumed;
    bool noAuth;
};

class Greeting : public ::testing::TestWithParam<GreetingCase> {};

TEST_P(Greeting, Parses) {
    const auto& c = GetParam();
    // No row expects 99, so the parser has to write the count itself.
    std::size_t used = 99;
    // Starts as true, so the only_userpass row fails unless the parser sets it to false.
    bool noAuth = true;
    EXPECT_EQ(parseGreeting(c.in, used, noAuth), c.expected);
    if (c.expected == Parse::Ok) {
        EXPECT_EQ(used, c.consumed);
        EXPECT_EQ(noAuth, c.noAuth);
    }
}

// A greeting is the version 5, a method count and that many methods, so {5, 2, 2, 0} uses 2 + 2 =
// 4 bytes. The methods_missing row announces three methods and brings one, so it waits. A count of
// zero is refused at once, as more bytes could not mend it.
INSTANTIATE_TEST_SUITE_P(
    Table, Greeting,
    ::testing::Values(GreetingCase{"noauth", {5, 1, 0}, Parse::Ok, 3, true},
                      GreetingCase{"two_methods", {5, 2, 2, 0}, Parse::Ok, 4, true},
                      GreetingCase{"only_userpass", {5, 1, 2}, Parse::Ok, 3, false},
                      GreetingCase{
                          "pipelined_request_after", {5, 1, 0, 5, 1, 0}, Parse::Ok, 3, true},
                      GreetingCase{"empty", {}, Parse::NeedMore, 0, false},
                      GreetingCase{"version_only", {5}, Parse::NeedMore, 0, false},
                      GreetingCase{"methods_missing", {5, 3, 0}, Parse::NeedMore, 0, false},
                      GreetingCase{"socks4", {4, 1, 0, 80}, Parse::Bad, 0, false},
                      GreetingCase{"zero_methods", {5, 0}, Parse::Bad, 0, false},
                      GreetingCase{"http_text", {'G', 'E', 'T'}, Parse::Bad, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Ok rows compare consumed and destination, Bad rows compare reply, and NeedMore rows check the
// outcome alone.
struct RequestCase {
    const char* name;
    Bytes in;
    Parse expected;
    std::size_t consumed;
    std::string destination;
    Reply reply;
};

class RequestTable : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestTable, Parses) {
    const auto& c = GetParam();
    std::size_t used = 0;
    Request req;
    Reply reply{};
    EXPECT_EQ(parseRequest(c.in, used, req, reply), c.expected);
    if (c.expected == Parse::Ok) {
        EXPECT_EQ(used, c.consumed);
        EXPECT_EQ(req.destination.toString(), c.destination);
        // Each Ok row carries 1, the SOCKS5 code for CONNECT, as its second byte.
        EXPECT_EQ(req.command, 1);
    }
    if (c.expected == Parse::Bad) {
        EXPECT_EQ(reply, c.reply);
    }
}

// A request is 4 bytes, the address and a port with its high byte first: 4 + 4 + 2 = 10 for IPv4,
// 4 + 16 + 2 = 22 for IPv6, and 4 + 1 + 11 + 2 = 18 for example.com with its length byte. The port
// 0x1f, 0x90 is 31 * 256 + 144 = 8080. Bytes after the port are not counted as used. An unknown
// address type is refused after four bytes, since it gives no length to wait for.
INSTANTIATE_TEST_SUITE_P(
    Table, RequestTable,
    ::testing::Values(
        RequestCase{"ipv4",
                    {5, 1, 0, 1, 127, 0, 0, 1, 0x1f, 0x90},
                    Parse::Ok,
                    10,
                    "127.0.0.1:8080",
                    Reply::Succeeded},
        RequestCase{
            "domain",
            {5, 1, 0, 3, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 0x01, 0xbb},
            Parse::Ok,
            18,
            "example.com:443",
            Reply::Succeeded},
        RequestCase{"domain_holding_an_ip",
                    {5, 1, 0, 3, 7, '1', '.', '2', '.', '3', '.', '4', 0, 80},
                    Parse::Ok,
                    14,
                    "1.2.3.4:80",
                    Reply::Succeeded},
        RequestCase{"ipv6",
                    {5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80},
                    Parse::Ok,
                    22,
                    "[::1]:80",
                    Reply::Succeeded},
        RequestCase{"trailing_payload",
                    {5, 1, 0, 1, 10, 0, 0, 1, 0, 22, 'S', 'S', 'H'},
                    Parse::Ok,
                    10,
                    "10.0.0.1:22",
                    Reply::Succeeded},
        RequestCase{
            "short_ipv4", {5, 1, 0, 1, 127, 0, 0}, Parse::NeedMore, 0, "", Reply::Succeeded},
        RequestCase{
            "short_domain", {5, 1, 0, 3, 20, 'a', 'b'}, Parse::NeedMore, 0, "", Reply::Succeeded},
        RequestCase{"bad_version",
                    {4, 1, 0, 1, 1, 2, 3, 4, 0, 80},
                    Parse::Bad,
                    0,
                    "",
                    Reply::GeneralFailure},
        RequestCase{"reserved_set",
                    {5, 1, 7, 1, 1, 2, 3, 4, 0, 80},
                    Parse::Bad,
                    0,
                    "",
                    Reply::GeneralFailure},
        RequestCase{"unknown_atyp",
                    {5, 1, 0, 9, 1, 2, 3, 4, 0, 80},
                    Parse::Bad,
                    0,
                    "",
                    Reply::AddressTypeNotSupported},
        RequestCase{
            "unknown_atyp_early", {5, 1, 0, 0}, Parse::Bad, 0, "", Reply::AddressTypeNotSupported},
        RequestCase{
            "empty_domain", {5, 1, 0, 3, 0, 0, 80}, Parse::Bad, 0, "", Reply::GeneralFailure},
        RequestCase{"domain_with_space",
                    {5, 1, 0, 3, 3, 'a', ' ', 'b', 0, 80},
                    Parse::Bad,
                    0,
                    "",
                    Reply::GeneralFailure},
        RequestCase{"domain_with_nul",
                    {5, 1, 0, 3, 3, 'a', 0, 'b', 0, 80},
                    Parse::Bad,
                    0,
                    "",
                    Reply::GeneralFailure}),
    [](const auto& info) { return std::string(info.param.name); });

// The reply has the same address layout as a request, so its length follows the endpoint's family:
// 10 bytes for IPv4, 22 for IPv6. Port 7890 is 30 * 256 + 210, hence 0x1e, 0xd2.
TEST(Socks5Reply, EncodesBoundAddress) {
    using boost::asio::ip::make_address;
    using boost::asio::ip::tcp;
    EXPECT_EQ(encodeReply(Reply::Succeeded, tcp::endpoint(make_address("127.0.0.1"), 7890)),
              (Bytes{5, 0, 0, 1, 127, 0, 0, 1, 0x1e, 0xd2}));
    EXPECT_EQ(encodeReply(Reply::ConnectionRefused, tcp::endpoint(make_address("::1"), 1)),
              (Bytes{5, 5, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}));
    EXPECT_EQ(encodeMethod(kNoAcceptable), (Bytes{5, 0xff}));
}

// Cuts an 11-byte request after 0 to 10 bytes. A refusal at one of these cuts would turn away a
// valid client whose request arrives in pieces.
TEST(Socks5Request, EveryPrefixOfAValidRequestAsksForMore) {
    const Bytes full{5, 1, 0, 3, 4, 'a', '.', 'b', 'c', 0, 80};
    for (std::size_t n = 0; n < full.size(); ++n) {
        std::size_t used = 0;
        Request req;
        Reply reply{};
        EXPECT_EQ(parseRequest(std::span(full.data(), n), used, req, reply), Parse::NeedMore) << n;
    }
}

}  // namespace
