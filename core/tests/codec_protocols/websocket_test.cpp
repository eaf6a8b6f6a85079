// WebSocket framing as the client side uses it: the upgrade request, the accept value of
// RFC 6455's own example, frame headers of each length form, masking at any offset, and the
// server's frames taken apart in place whatever the split, with pings, closes and bad frames.
#include "codec/websocket.h"
#include "codec/http_connect.h"
#include "hex.h"

#include <gtest/gtest.h>

namespace ws = clash::codec::ws;

namespace {

// A server frame: FIN, opcode, unmasked.
std::vector<std::uint8_t> serverFrame(std::uint8_t opcode, const std::vector<std::uint8_t>& payload,
                                      bool fin = true) {
    std::vector<std::uint8_t> f;
    // With fin false the top bit stays clear, so opcode 0x2 gives 0x02, the first piece of a
    // fragmented message, instead of 0x82.
    f.push_back(static_cast<std::uint8_t>((fin ? 0x80 : 0) | opcode));
    // The length takes the shortest form that holds it: the size itself up to 125, the marker 126
    // with two bytes, or the marker 127 with eight. None of these reaches bit 7, the mask bit, so
    // the frame stays unmasked.
    if (payload.size() < 126) {
        f.push_back(static_cast<std::uint8_t>(payload.size()));
    } else if (payload.size() <= 0xFFFF) {
        f.push_back(126);
        // High byte first: 300 is 0x012C and becomes 01 2c.
        f.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
        f.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
    } else {
        f.push_back(127);
        // i counts down so that the top byte goes out first; 70000 becomes 00 00 00 00 00 01 11
        // 70.
        for (int i = 7; i >= 0; --i)
            f.push_back(static_cast<std::uint8_t>(payload.size() >> (8 * i)));
    }
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

std::vector<std::uint8_t> pattern(std::size_t n, int seed) {
    std::vector<std::uint8_t> v(n);
    // As 31 is odd, the bytes repeat after 256 positions and not sooner, so a lost or shifted byte
    // shows in a comparison.
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>(i * 31 + static_cast<std::size_t>(seed));
    return v;
}

}  // namespace

TEST(WebSocket, UpgradeRequestAndAccept) {
    // A Host among the extra headers takes the place of the server name and is not sent twice;
    // User-Agent follows the fixed fields.
    EXPECT_EQ(ws::upgradeRequest("srv.example", "/ws", "dGhlIHNhbXBsZSBub25jZQ==",
                                 {{"Host", "cdn.example"}, {"User-Agent", "x"}}),
              "GET /ws HTTP/1.1\r\nHost: cdn.example\r\nUpgrade: websocket\r\nConnection: "
              "Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: "
              "13\r\nUser-Agent: x\r\n\r\n");
    // Without a Host header the server name is used, and a path without a leading slash gains one.
    EXPECT_EQ(ws::upgradeRequest("srv.example", "v", "k", {}).substr(0, 40),
              "GET /v HTTP/1.1\r\nHost: srv.example\r\nUpgr");
    // RFC 6455, section 1.3.
    EXPECT_EQ(ws::acceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n\x82\x01z";
    clash::codec::HttpResponseHead head;
    std::size_t consumed = 0;
    ASSERT_EQ(head.feed(bytesOf(answer), consumed), clash::codec::HttpResponseHead::Status::Done);
    EXPECT_EQ(head.statusCode(), 101);
    EXPECT_EQ(head.field("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // consumed must stop right after the blank line: the three bytes behind it are already a
    // frame, and counting them as part of the head would lose them.
    EXPECT_EQ(answer.substr(consumed), "\x82\x01z");
}

TEST(WebSocket, HeadersOfEachLengthForm) {
    const std::array<std::uint8_t, 4> mask = {1, 2, 3, 4};
    // The sizes sit on both sides of each change of form. The second byte is the mask bit plus the
    // length or marker: 0x80 + 125 is fd, 0x80 + 126 is fe, 0x80 + 127 is ff.
    const struct {
        std::uint64_t size;
        const char* hex;
    } rows[] = {
        {0, "828001020304"},
        {125, "82fd01020304"},
        {126, "82fe007e01020304"},
        {65535, "82feffff01020304"},
        {65536, "82ff000000000001000001020304"},
    };
    for (const auto& row : rows) {
        std::uint8_t out[ws::kMaxHeaderSize];
        const std::size_t n = ws::writeHeader(out, ws::Opcode::Binary, row.size, mask);
        EXPECT_EQ(toHex({out, out + n}), row.hex) << row.size;
    }
}

TEST(WebSocket, MaskingAtAnyOffsetUndoesItself) {
    const std::array<std::uint8_t, 4> mask = {0x37, 0xfa, 0x21, 0x3d};
    // RFC 6455, section 5.7: "Hello" masked.
    auto hello = bytesOf("Hello");
    ws::applyMask(hello.data(), hello.size(), mask);
    EXPECT_EQ(toHex(hello), "7f9f4d5158");
    const auto original = pattern(1000, 5);
    // These splits leave remainders 0, 1 and 3 by the mask's four bytes, and lie on and around
    // eight bytes.
    for (std::size_t split : {0u, 1u, 3u, 7u, 8u, 9u, 500u}) {
        auto data = original;
        ws::applyMask(data.data(), split, mask);
        // The last argument is the position in the payload. With split 7 the second part must go
        // on at mask[3], 0x3d; starting again at mask[0] would give other bytes than the whole
        // run.
        ws::applyMask(data.data() + split, data.size() - split, mask, split);
        auto whole = original;
        ws::applyMask(whole.data(), whole.size(), mask);
        EXPECT_EQ(data, whole) << split;
        ws::applyMask(data.data(), data.size(), mask);
        EXPECT_EQ(data, original) << split;
    }
}

TEST(WebSocket, ServerFramesInEverySplit) {
    const auto a = pattern(300, 1);
    const auto b = pattern(70000, 2);
    std::vector<std::uint8_t> wire = serverFrame(0x2, a, false);  // first fragment
    const auto cont = serverFrame(0x0, pattern(5, 3));            // continuation
    const auto ping = serverFrame(0x9, bytesOf("p!"));
    const auto pong = serverFrame(0xA, {});
    const auto big = serverFrame(0x2, b);
    const auto close = serverFrame(0x8, {0x03, 0xe8});
    for (const auto* f : {&cont, &ping, &pong, &big, &close})
        wire.insert(wire.end(), f->begin(), f->end());
    std::vector<std::uint8_t> expected = a;
    const auto c = pattern(5, 3);
    expected.insert(expected.end(), c.begin(), c.end());
    expected.insert(expected.end(), b.begin(), b.end());

    for (const std::size_t piece : {1u, 2u, 7u, 125u, 4096u, 100000u}) {
        ws::FrameReader reader;
        std::vector<std::uint8_t> data;
        std::vector<std::string> events;
        std::size_t at = 0;
        while (at < wire.size()) {
            // Each round copies afresh from the first byte not yet consumed, since process moves
            // payload within the buffer it is given.
            std::vector<std::uint8_t> buf(
                wire.begin() + static_cast<std::ptrdiff_t>(at),
                wire.begin() + static_cast<std::ptrdiff_t>(std::min(wire.size(), at + piece)));
            // r.data counts the payload bytes now at the front of buf, and r.consumed the wire
            // bytes used up. A result carries one event, so with 100000-byte pieces the ping and
            // the close come from separate calls on the same wire.
            const auto r = reader.process(buf.data(), buf.size());
            ASSERT_FALSE(r.invalid);
            data.insert(data.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.data));
            at += r.consumed;
            // With one-byte pieces the two payload bytes arrive in separate calls, so the reader
            // has to gather them before it reports the ping.
            if (r.event == ws::FrameReader::Event::Ping)
                events.push_back("ping " + std::string(reader.controlPayload().begin(),
                                                       reader.controlPayload().end()));
            if (r.event == ws::FrameReader::Event::Close)
                events.push_back("close");
        }
        EXPECT_EQ(data, expected) << "pieces of " << piece;
        EXPECT_EQ(events, (std::vector<std::string>{"ping p!", "close"})) << "pieces of " << piece;
        EXPECT_TRUE(reader.atFrameBoundary());
    }
}

TEST(WebSocket, RefusesWhatAServerMayNotSend) {
    const struct {
        const char* what;
        const char* hex;
    } rows[] = {
        {"masked", "828101020304aa"}, {"reserved bits", "c200"},
        {"unknown opcode", "8300"},   {"fragmented ping", "0900"},
        {"long ping", "897e0080"},    {"64-bit length with the top bit", "827f8000000000000000"},
    };
    for (const auto& row : rows) {
        // A new reader for each row, so that a refused frame cannot influence the next one.
        ws::FrameReader reader;
        auto bytes = fromHex(row.hex);
        EXPECT_TRUE(reader.process(bytes.data(), bytes.size()).invalid) << row.what;
    }
    ws::FrameReader reader;
    auto half = fromHex("8205616263");  // 3 of 5 payload bytes
    // Payload is handed on before its frame is complete, while the reader remembers that two bytes
    // are still due.
    const auto r = reader.process(half.data(), half.size());
    EXPECT_EQ(r.data, 3u);
    EXPECT_FALSE(reader.atFrameBoundary());
}
