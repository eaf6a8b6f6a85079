/*
 * Checks the client side of SOCKS5: the messages sent to a proxy and the parsing of its answers.
 * Requests, replies and UDP headers share one address form, a type byte, the address and a
 * two-byte port, which is tested first. Stream parsers can ask for more bytes; a datagram arrives
 * whole, so a short one is invalid. The proxy's verdict is kept apart from the parse status, as a
 * refusal can be a well-formed reply.
 */
#include "codec/socks5_client.h"
#include "hex.h"

#include <gtest/gtest.h>

using namespace clash;
using namespace clash::codec;

namespace {
// Sets the host name and leaves the ip unset, which leads to the domain form on the wire.
Destination domain(std::string host, std::uint16_t port) {
    Destination d;
    d.host = std::move(host);
    d.port = port;
    return d;
}
// The family of the ip selects the wire type, 1 for IPv4 and 4 for IPv6, except that an
// IPv4-mapped IPv6 address goes out as type 1.
Destination address(const char* ip, std::uint16_t port) {
    Destination d;
    d.ip = boost::asio::ip::make_address(ip);
    d.port = port;
    return d;
}
}  // namespace

TEST(SocksAddress, Encodes) {
    struct Row {
        Destination dest;
        const char* hex;
    } rows[] = {
        {address("1.2.3.4", 80), "01010203040050"},
        {address("::1", 443),
         "0400000000000000000000000000000001"
         "01bb"},
        {address("::ffff:10.0.0.1", 53), "010a0000010035"},
        {domain("example.com", 8080), "030b6578616d706c652e636f6d1f90"},
    };
    for (const auto& r : rows) {
        std::vector<std::uint8_t> out;
        ASSERT_TRUE(appendSocksAddress(out, r.dest));
        EXPECT_EQ(toHex(out), r.hex);
        const auto back = parseSocksAddress(out);
        ASSERT_EQ(back.status, ParseStatus::Done);
        EXPECT_EQ(back.consumed, out.size());
        EXPECT_EQ(back.destination.port, r.dest.port);
    }
    // The byte already in the buffer shows that a refused name leaves it unchanged. The name's
    // length is stored in one byte, so 255 is the longest that fits.
    std::vector<std::uint8_t> out{0xAA};
    EXPECT_FALSE(appendSocksAddress(out, domain(std::string(256, 'a'), 1)));
    EXPECT_EQ(out.size(), 1u);
    EXPECT_TRUE(appendSocksAddress(out, domain(std::string(255, 'a'), 1)));
}

TEST(SocksAddress, ParsesPrefixesAndRejectsJunk) {
    // The address takes 1 + 1 + 11 + 2 = 15 bytes; the last two bytes belong to whatever follows
    // and must not be consumed.
    const auto full = fromHex("030b6578616d706c652e636f6d1f90ffff");
    for (std::size_t n = 0; n < 15; ++n)
        EXPECT_EQ(parseSocksAddress({full.data(), n}).status, ParseStatus::NeedMore) << n;
    const auto ok = parseSocksAddress(full);
    ASSERT_EQ(ok.status, ParseStatus::Done);
    EXPECT_EQ(ok.consumed, 15u);
    EXPECT_EQ(ok.destination.host, "example.com");
    EXPECT_EQ(ok.destination.port, 8080);

    // Unknown types and a domain of length zero are refused at once, as further bytes could not
    // make them valid.
    for (const char* bad : {"00", "02", "05", "ff", "0300"}) {
        EXPECT_EQ(parseSocksAddress(fromHex(bad)).status, ParseStatus::Invalid) << bad;
    }
}

// In the login message a length byte precedes each part: 04 for user and 02 for pw.
TEST(Socks5Client, HandshakeMessages) {
    EXPECT_EQ(toHex(socks5::greeting(false)), "050100");
    EXPECT_EQ(toHex(socks5::greeting(true)), "05020002");
    EXPECT_EQ(toHex(socks5::userPassRequest("user", "pw")),
              "0104757365720270"
              "77");
    EXPECT_EQ(toHex(socks5::request(socks5::kCmdConnect, address("127.0.0.1", 8080))),
              "050100017f0000011f90");
    // A name too long to encode gives an empty message, so a caller has to check for that before
    // sending.
    EXPECT_TRUE(socks5::request(socks5::kCmdConnect, domain(std::string(300, 'x'), 1)).empty());
}

// The method ff, none acceptable, is passed on as a parsed value for the caller to judge. The
// login reply has its own version, 1, so 05 00 is invalid there, while 01 01 is complete but
// unsuccessful.
TEST(Socks5Client, MethodAndAuthReplies) {
    EXPECT_EQ(socks5::parseMethodReply(fromHex("05")).status, ParseStatus::NeedMore);
    EXPECT_EQ(socks5::parseMethodReply(fromHex("0502")).method, 0x02);
    EXPECT_EQ(socks5::parseMethodReply(fromHex("05ff")).method, 0xFF);
    EXPECT_EQ(socks5::parseMethodReply(fromHex("0400")).status, ParseStatus::Invalid);
    EXPECT_EQ(socks5::parseMethodReply(fromHex("4854")).status, ParseStatus::Invalid);  // "HT"TP

    EXPECT_TRUE(socks5::parseAuthReply(fromHex("0100")).success);
    EXPECT_FALSE(socks5::parseAuthReply(fromHex("0101")).success);
    EXPECT_EQ(socks5::parseAuthReply(fromHex("0101")).status, ParseStatus::Done);
    EXPECT_EQ(socks5::parseAuthReply(fromHex("0500")).status, ParseStatus::Invalid);
    EXPECT_EQ(socks5::parseAuthReply(fromHex("01")).status, ParseStatus::NeedMore);
}

// The consumed count covers the bound address: 4 + 4 + 2 = 10 for IPv4, 4 + 16 + 2 = 22 for IPv6,
// 4 + 1 + 3 + 2 = 10 for a three-letter domain. It is compared only in Done rows, as is the code.
// The row with code 5 is Done although the proxy refused.
TEST(Socks5Client, Replies) {
    struct Row {
        const char* hex;
        ParseStatus status;
        std::uint8_t code;
        std::size_t consumed;
    } rows[] = {
        {"05000001c0a80001 1f90", ParseStatus::Done, 0, 10},
        {"05000001c0a800011f90 deadbeef", ParseStatus::Done, 0, 10},  // tunnel bytes follow
        {"0505000100000000 0000", ParseStatus::Done, 5, 10},
        {"050000040000000000000000000000000000000101bb", ParseStatus::Done, 0, 22},
        {"05000003036162630050", ParseStatus::Done, 0, 10},
        {"050000", ParseStatus::NeedMore, 0xFF, 0},
        {"05000001c0a8", ParseStatus::NeedMore, 0xFF, 0},
        {"04000001c0a800011f90", ParseStatus::Invalid, 0xFF, 0},
        {"05000101c0a800011f90", ParseStatus::Invalid, 0xFF, 0},  // reserved byte set
        {"05000009c0a800011f90", ParseStatus::Invalid, 0, 0},     // unknown address type
        {"0500000300", ParseStatus::Invalid, 0, 0},               // empty domain
        {"485454502f312e3120", ParseStatus::Invalid, 0xFF, 0},    // an HTTP server answering
    };
    for (const auto& r : rows) {
        std::string hex;
        // fromHex() does not skip spaces, so the ones that group the table's digits are taken out
        // first.
        for (const char* p = r.hex; *p; ++p)
            if (*p != ' ')
                hex.push_back(*p);
        const auto reply = socks5::parseReply(fromHex(hex));
        EXPECT_EQ(reply.status, r.status) << r.hex;
        if (r.status == ParseStatus::Done) {
            EXPECT_EQ(reply.code, r.code) << r.hex;
            EXPECT_EQ(reply.consumed, r.consumed) << r.hex;
        }
    }
}

// The header is two reserved bytes, a fragment number and the 7-byte IPv4 address form, so the
// payload starts at 2 + 1 + 7 = 10. Nonzero reserved bytes or a nonzero fragment number make the
// datagram invalid.
TEST(Socks5Client, UdpDatagrams) {
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(socks5::appendUdpHeader(out, address("10.0.0.2", 53)));
    out.push_back('q');
    EXPECT_EQ(toHex(out), "000000010a000002003571");
    const auto dg = socks5::parseUdpDatagram(out);
    ASSERT_EQ(dg.status, ParseStatus::Done);
    EXPECT_EQ(dg.payloadOffset, 10u);
    EXPECT_EQ(dg.from.port, 53);

    EXPECT_EQ(socks5::parseUdpDatagram(fromHex("000001010a0000020035")).status,
              ParseStatus::Invalid);  // FRAG
    EXPECT_EQ(socks5::parseUdpDatagram(fromHex("000000010a00")).status, ParseStatus::Invalid);
    EXPECT_EQ(socks5::parseUdpDatagram(fromHex("0100000100000000"
                                               "0000"))
                  .status,
              ParseStatus::Invalid);
    // A header with an empty payload is still a datagram.
    EXPECT_EQ(socks5::parseUdpDatagram(fromHex("000000010a0000020035")).status, ParseStatus::Done);
}
