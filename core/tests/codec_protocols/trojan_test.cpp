/*
 * Checks the Trojan wire format in both directions: a request header and UDP frames are built by
 * appending to a byte vector and compared as hex, and the same bytes are fed back to the frame
 * parser. The parser reads one frame per call and reports how much it consumed, which is how a
 * caller steps through a stream.
 */
#include "codec/trojan.h"
#include "hex.h"

#include <gtest/gtest.h>

using namespace clash;
using namespace clash::codec;

TEST(Trojan, PasswordHashIsHexSha224) {
    EXPECT_EQ(trojan::passwordHash("password"),
              "d63dc919e201d7bc4c825630d2cf25fdc93d4b2f0d46706d29038d01");
    // SHA-224 gives 28 bytes, so 56 hex digits, even for an empty password.
    EXPECT_EQ(trojan::passwordHash("").size(), 56u);
}

TEST(Trojan, RequestHeader) {
    Destination d;
    d.host = "a.b";
    d.port = 443;
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(
        trojan::appendRequest(out, trojan::passwordHash("password"), trojan::kCmdConnect, d));
    const std::string text(out.begin(), out.end());
    EXPECT_EQ(text.substr(0, 58), "d63dc919e201d7bc4c825630d2cf25fdc93d4b2f0d46706d29038d01\r\n");
    // After the 56 hash digits and CRLF come command 01, address type 03, length 03, "a.b", port
    // 443 as 01bb, and CRLF.
    EXPECT_EQ(toHex({out.begin() + 58, out.end()}),
              "0103"
              "03612e62"
              "01bb"
              "0d0a");

    // The host length travels in one byte, so 256 cannot be encoded; the refusal must leave the
    // output untouched.
    d.host.assign(256, 'x');
    std::vector<std::uint8_t> none;
    EXPECT_FALSE(trojan::appendRequest(none, "h", trojan::kCmdConnect, d));
    EXPECT_TRUE(none.empty());
}

TEST(Trojan, UdpFramesRoundTripAndSplit) {
    Destination d;
    d.ip = boost::asio::ip::make_address("127.0.0.1");
    d.port = 9;
    std::vector<std::uint8_t> wire;
    const auto a = bytesOf("first");
    const auto b = bytesOf("second!");
    ASSERT_TRUE(trojan::appendUdpFrame(wire, d, a));
    ASSERT_TRUE(trojan::appendUdpFrame(wire, d, b));
    EXPECT_EQ(toHex({wire.begin(), wire.begin() + 11}),
              "017f000001"
              "0009"
              "0005"
              "0d0a");

    // The first frame is 11 header bytes plus 5 of payload, so each prefix of 0 to 15 bytes is
    // incomplete, not invalid.
    for (std::size_t n = 0; n < 16; ++n)
        EXPECT_EQ(trojan::parseUdpFrame({wire.data(), n}).status, ParseStatus::NeedMore) << n;
    const auto f1 = trojan::parseUdpFrame(wire);
    ASSERT_EQ(f1.status, ParseStatus::Done);
    EXPECT_EQ(std::vector<std::uint8_t>(wire.begin() + f1.payloadOffset,
                                        wire.begin() + f1.payloadOffset + f1.payloadSize),
              a);
    // The second parse starts at the first frame's end, byte 16; its offsets count from there, not
    // from the start of wire.
    const auto f2 = trojan::parseUdpFrame({wire.data() + f1.consumed, wire.size() - f1.consumed});
    ASSERT_EQ(f2.status, ParseStatus::Done);
    EXPECT_EQ(f2.payloadSize, b.size());
    EXPECT_EQ(f1.consumed + f2.consumed, wire.size());

    std::vector<std::uint8_t> tooBig(trojan::kMaxUdpPayload + 1);
    std::vector<std::uint8_t> none;
    EXPECT_FALSE(trojan::appendUdpFrame(none, d, tooBig));
}

TEST(Trojan, BrokenFramesAreInvalid) {
    // The header announces 5 payload bytes but 2 follow, which more input could still complete.
    EXPECT_EQ(trojan::parseUdpFrame(fromHex("017f00000100090005"
                                            "0d0a4142"))
                  .status,
              ParseStatus::NeedMore);
    // The length is satisfied here, but 4142 stands where CRLF belongs, so waiting for more cannot
    // help.
    EXPECT_EQ(trojan::parseUdpFrame(fromHex("017f00000100090005414268656c6c6f")).status,
              ParseStatus::Invalid);
    // An unknown address type is refused at once, although the frame is also cut short.
    EXPECT_EQ(trojan::parseUdpFrame(fromHex("097f0000010009")).status, ParseStatus::Invalid);
}
