// The Shadowsocks plugins' framings against the bytes Debian's own clients send (simple-obfs's
// obfs-local in both modes, ss-v2ray-plugin with mux), and their readers over the servers'
// answers in every split.
#include "codec/mux_cool.h"
#include "codec/obfs.h"
#include "hex.h"

#include <gtest/gtest.h>

namespace obfs = clash::codec::obfs;
namespace mux = clash::codec::mux;

TEST(Obfs, HttpRequestAsObfsLocalWritesIt) {
    EXPECT_EQ(obfs::httpRequest("www.example.com", 46627, "uICGYKt8DFOvH3RFdS+UBA==", 20),
              "GET / HTTP/1.1\r\nHost: www.example.com:46627\r\nUser-Agent: curl/7.88.1\r\n"
              "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
              "uICGYKt8DFOvH3RFdS+UBA==\r\nContent-Length: 20\r\n\r\n");
    EXPECT_EQ(obfs::httpRequest("h", 80, "k", 0).substr(0, 25), "GET / HTTP/1.1\r\nHost: h\r\n");
}

TEST(Obfs, ClientHelloAsObfsLocalWritesIt) {
    obfs::HelloRandom random;
    random.time = 0x6b385337;
    const auto r = fromHex("2191fb59c29b4f49a91574095c43810aa16b9d61a6d1bb32bfb0e75c");
    std::copy(r.begin(), r.end(), random.random.begin());
    const auto sid = fromHex("37157b2fac69f53f1900222fa696950f6cc3e8439302d5371438fb009824846e");
    std::copy(sid.begin(), sid.end(), random.sessionId.begin());
    const auto hello =
        obfs::tlsClientHello("www.example.com", bytesOf("FIRSTDATA-0123456789"), random);
    // Captured from obfs-local with obfs=tls;obfs-host=www.example.com.
    EXPECT_EQ(toHex(hello),
              "16030100f7010000f303036b3853372191fb59c29b4f49a91574095c43810aa16b9d61a6d1bb32bf"
              "b0e75c2037157b2fac69f53f1900222fa696950f6cc3e8439302d5371438fb009824846e0038c02c"
              "c030009fcca9cca8ccaac02bc02f009ec024c028006bc023c0270067c00ac0140039c009c0130033"
              "009d009c003d003c0035002f00ff01000072002300144649525354444154412d3031323334353637"
              "383900000014001200000f7777772e6578616d706c652e636f6d000b000403010002000a000a0008"
              "001d001700190018000d0020001e0601060206030501050205030401040204030301030203030201"
              "020202030016000000170000");
    std::vector<std::uint8_t> records;
    obfs::appendTlsRecords(records, bytesOf("SECOND"));
    EXPECT_EQ(toHex(records), "17030300065345434f4e44");
    records.clear();
    obfs::appendTlsRecords(records, std::vector<std::uint8_t>(obfs::kMaxRecordData + 1, 7));
    EXPECT_EQ(records.size(), 2 * 5 + obfs::kMaxRecordData + 1);
    EXPECT_EQ(records[obfs::kMaxRecordData + 5], 0x17);
}

TEST(Obfs, ServerRecordsInEverySplit) {
    // As obfs-server answers: ServerHello, ChangeCipherSpec, a handshake record with the first
    // data, then application data.
    const auto wire = fromHex(
        "160301005b0200005703036b385348c6237b3269983c647348336651dcb074ff5c49194a94e82aec585562"
        "20d246af487fd5c7384beba944bde874309880d22df7519c6910a6752faaef7317cca8000000ff01000100"
        "00170000000b00020100140303000101160303000b5245504c593a48454c4c4f"
        "170303000b5245504c593a414741494e");
    for (const std::size_t piece : {1u, 4u, 5u, 6u, 97u, 1000u}) {
        obfs::TlsReader reader;
        const auto got = takeApart(reader, wire, piece);
        ASSERT_FALSE(got.invalid);
        EXPECT_EQ(got.data, bytesOf("REPLY:HELLOREPLY:AGAIN")) << "pieces of " << piece;
        EXPECT_TRUE(reader.atRecordBoundary());
    }
    for (const char* bad : {"1703030001ff", "2503030000", "1604030000"}) {
        obfs::TlsReader reader;
        auto b = fromHex(bad);
        EXPECT_TRUE(reader.process(b.data(), b.size()).invalid) << bad;
    }
}

TEST(MuxCool, FramesAsTheV2rayPluginClientWritesThem) {
    std::vector<std::uint8_t> out;
    mux::appendNew(out, bytesOf("FIRSTDATA"));
    // Captured from ss-v2ray-plugin with mux=1.
    EXPECT_EQ(toHex(out), "000c00010101010000017f0000010009464952535444415441");
    out.clear();
    mux::appendKeep(out, bytesOf("ab"));
    mux::appendEnd(out);
    EXPECT_EQ(toHex(out),
              "0004000102010002616200040001030"
              "0");
}

TEST(MuxCool, ServerFramesInEverySplit) {
    std::vector<std::uint8_t> wire;
    const auto keep1 = fromHex(
        "000400010201"
        "0003616263");  // session 1: "abc"
    const auto alive = fromHex(
        "0004000004"
        "00");  // keep-alive
    const auto other = fromHex(
        "000400020201"
        "00027878");  // session 2: ignored
    const auto keep2 = fromHex(
        "000400010201"
        "000164");  // session 1: "d"
    const auto end = fromHex(
        "00040001030"
        "0");  // session 1 ends
    for (const auto* f : {&keep1, &alive, &other, &keep2, &end})
        wire.insert(wire.end(), f->begin(), f->end());
    for (const std::size_t piece : {1u, 2u, 3u, 7u, 100u}) {
        mux::Reader reader;
        const auto got = takeApart(reader, wire, piece);
        ASSERT_FALSE(got.invalid);
        EXPECT_EQ(got.data, bytesOf("abcd")) << "pieces of " << piece;
        EXPECT_TRUE(got.ended) << "pieces of " << piece;
    }
    for (const char* bad : {"0002", "00040001090000"}) {
        mux::Reader reader;
        auto b = fromHex(bad);
        EXPECT_TRUE(reader.process(b.data(), b.size()).invalid) << bad;
    }
}
