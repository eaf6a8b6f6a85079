// The datagrams of the SOCKS5 UDP relay as the mixed port reads and writes them.
#include "codec/socks5_server.h"

#include <gtest/gtest.h>

#include <vector>

using namespace clash;
using namespace clash::socks5;
using Bytes = std::vector<std::uint8_t>;

namespace {

// One datagram and what the parser should make of it. The last two fields are compared only when
// `ok` is set, so refused rows leave them empty and zero.
struct RequestCase {
    const char* name;
    Bytes in;
    bool ok;
    std::string destination;  // Destination::toString() when ok
    std::size_t payloadOffset;
};

class UdpRequestTable : public ::testing::TestWithParam<RequestCase> {};

TEST_P(UdpRequestTable, Parses) {
    const auto& c = GetParam();
    UdpRequest r;
    const Parse p = parseUdpRequest(c.in, r);
    // Asserted, so that the fields of `r` are not compared after a result the row did not expect.
    ASSERT_EQ(p, c.ok ? Parse::Ok : Parse::Bad);
    if (!c.ok)
        return;
    EXPECT_EQ(r.destination.toString(), c.destination);
    // Counted from the start of the datagram, header included.
    EXPECT_EQ(r.payloadOffset, c.payloadOffset);
}

// Builds a datagram for a host name: two reserved bytes, fragment 0, type 3, the length byte, the
// name, then `tail` with port and payload. `declared` is separate from the name's real size so
// that a row can lie about it, as "exam" declared as 11 bytes does.
Bytes withName(const std::string& name, std::uint8_t declared, Bytes tail) {
    Bytes b{0, 0, 0, 3, declared};
    b.insert(b.end(), name.begin(), name.end());
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

// Takes however many address bytes it is given, so a row can also build a truncated address.
Bytes v6(std::initializer_list<std::uint8_t> addr, Bytes tail) {
    Bytes b{0, 0, 0, 4};
    b.insert(b.end(), addr.begin(), addr.end());
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

// The offsets follow from the header: 4 + 4 + 2 = 10 for IPv4, 4 + 16 + 2 = 22 for IPv6, and 4 + 1
// + 11 + 2 = 18 for "example.com". The mapped address is reported as IPv4 but keeps offset 22,
// since 16 bytes were on the wire. The name with a NUL needs an explicit length, or the string
// would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Table, UdpRequestTable,
    ::testing::Values(
        RequestCase{"ipv4_with_payload",
                    {0, 0, 0, 1, 127, 0, 0, 1, 0x1f, 0x90, 'h', 'i'},
                    true,
                    "127.0.0.1:8080",
                    10},
        RequestCase{
            "ipv4_empty_payload", {0, 0, 0, 1, 10, 1, 2, 3, 0, 53}, true, "10.1.2.3:53", 10},
        RequestCase{"name", withName("example.com", 11, {0, 53, 'q'}), true, "example.com:53", 18},
        RequestCase{"name_that_is_an_address", withName("1.2.3.4", 7, {0, 53}), true, "1.2.3.4:53",
                    14},
        RequestCase{"ipv6", v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, {0, 53, 'x'}),
                    true, "[::1]:53", 22},
        RequestCase{"ipv4_mapped_ipv6_is_ipv4",
                    v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}, {0, 53}), true,
                    "127.0.0.1:53", 22},
        RequestCase{"fragment_dropped", {0, 0, 1, 1, 127, 0, 0, 1, 0, 53, 'x'}, false, "", 0},
        RequestCase{"last_fragment_dropped", {0, 0, 0x81, 1, 127, 0, 0, 1, 0, 53}, false, "", 0},
        RequestCase{"reserved_not_zero", {0, 1, 0, 1, 127, 0, 0, 1, 0, 53}, false, "", 0},
        RequestCase{"unknown_address_type", {0, 0, 0, 9, 127, 0, 0, 1, 0, 53}, false, "", 0},
        RequestCase{"empty", {}, false, "", 0}, RequestCase{"header_only", {0, 0, 0}, false, "", 0},
        RequestCase{"truncated_ipv4", {0, 0, 0, 1, 127, 0, 0, 1, 0}, false, "", 0},
        RequestCase{"truncated_ipv6", v6({0, 0, 0, 0, 0, 0, 0, 0}, {}), false, "", 0},
        RequestCase{"truncated_name", withName("exam", 11, {}), false, "", 0},
        RequestCase{"empty_name", withName("", 0, {0, 53}), false, "", 0},
        RequestCase{"name_with_slash", withName("a/b", 3, {0, 53}), false, "", 0},
        RequestCase{"name_with_nul", withName(std::string("a\0b", 3), 3, {0, 53}), false, "", 0},
        RequestCase{"port_zero", {0, 0, 0, 1, 127, 0, 0, 1, 0, 0, 'x'}, false, "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Each row gives an address, its exact header bytes and the text it reads back as. The IPv4-mapped
// address goes out in the short IPv4 form, and ports are written high byte first, so 443 becomes
// 1, 0xbb.
TEST(UdpReplyHeader, EncodesEachAddressForm) {
    const struct {
        Destination from;
        Bytes expected;
        std::string readBack;
    } rows[] = {
        {{{}, boost::asio::ip::make_address("127.0.0.1"), 53},
         {0, 0, 0, 1, 127, 0, 0, 1, 0, 53},
         "127.0.0.1:53"},
        {{{}, boost::asio::ip::make_address("::ffff:10.0.0.1"), 80},
         {0, 0, 0, 1, 10, 0, 0, 1, 0, 80},
         "10.0.0.1:80"},
        {{{}, boost::asio::ip::make_address("::1"), 0x1234},
         {0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x12, 0x34},
         "[::1]:4660"},
        {{"a.io", {}, 443}, {0, 0, 0, 3, 4, 'a', '.', 'i', 'o', 1, 0xbb}, "a.io:443"},
    };
    for (const auto& r : rows) {
        // The header is appended to a buffer that already holds a byte, which shows that existing
        // content is kept.
        Bytes out{0xee};
        ASSERT_TRUE(appendUdpReplyHeader(out, r.from)) << r.from.toString();
        Bytes expected{0xee};
        expected.insert(expected.end(), r.expected.begin(), r.expected.end());
        EXPECT_EQ(out, expected) << r.from.toString();
        // What we write, we read back.
        UdpRequest back;
        // Skips that leading byte, since the parser expects the header at the start of its input.
        ASSERT_EQ(parseUdpRequest(std::span(out).subspan(1), back), Parse::Ok);
        EXPECT_EQ(back.destination.toString(), r.readBack);
        // No payload follows, so the offset equals the header's length.
        EXPECT_EQ(back.payloadOffset, out.size() - 1);
    }
}

// The length field is a single byte, so 255 characters is the longest name that fits.
TEST(UdpReplyHeader, RefusesANameTooLongForTheHeader) {
    Bytes out{1, 2};
    EXPECT_FALSE(appendUdpReplyHeader(out, Destination{std::string(256, 'a'), {}, 53}));
    // A refused name must leave the buffer as it was, with no half-written header for the caller
    // to send.
    EXPECT_EQ(out, (Bytes{1, 2}));
    EXPECT_TRUE(appendUdpReplyHeader(out, Destination{std::string(255, 'a'), {}, 53}));
    // The longest name gives the longest header: 4 + 1 + 255 + 2 = 262 bytes after the two already
    // there.
    EXPECT_EQ(out.size(), 2 + kUdpHeaderMax);
}

TEST(UdpRequest, EveryPrefixOfAGoodDatagramIsRefusedOrParsedWithinBounds) {
    // An 18-byte header and 100 bytes of payload, 118 in all.
    Bytes good = withName("example.com", 11, {0, 53});
    good.insert(good.end(), 100, 'p');
    // Runs from the empty datagram up to and including the whole one.
    for (std::size_t n = 0; n <= good.size(); ++n) {
        UdpRequest r;
        const Parse p = parseUdpRequest(std::span(good).first(n), r);
        if (p == Parse::Ok) {
            // Equal is allowed: at n = 18 the header is complete and the payload empty. An offset
            // beyond n would make the caller read past the data.
            EXPECT_LE(r.payloadOffset, n);
        }
        // Every cut inside the header is refused, and from its last byte on every length parses.
        EXPECT_EQ(p == Parse::Ok, n >= 18) << n;
    }
}

}  // namespace
