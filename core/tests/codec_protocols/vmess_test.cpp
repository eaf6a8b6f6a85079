// VMess and VLESS framing against byte tables made by an independent implementation of the
// published formats (Python's hashlib/hmac and the cryptography package), and SHAKE128 against
// OpenSSL's one-shot output.
#include "codec/vmess.h"
#include "codec/shake128.h"
#include "codec/v2ray_address.h"
#include "codec/vless.h"
#include "hex.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>

namespace vm = clash::codec::vmess;
using clash::Destination;
using clash::codec::ParseStatus;

namespace {

const auto kUuid = *vm::parseUuid("b831381d-6324-4d53-ad4f-8cda48b30811");

std::vector<std::uint8_t> vec(std::span<const std::uint8_t> s) {
    return {s.begin(), s.end()};
}

vm::Request exampleRequest() {
    vm::Request r;
    r.command = vm::Command::Tcp;
    r.destination.host = "example.com";
    r.destination.port = 443;
    r.security = vm::Security::Aes128Gcm;
    r.options = vm::kOptionChunkStream | vm::kOptionChunkMasking;
    for (std::uint8_t i = 0; i < 16; ++i) {
        r.bodyIv[i] = i;
        r.bodyKey[i] = static_cast<std::uint8_t>(16 + i);
    }
    r.responseAuth = 0x5a;
    r.padding = {0xaa, 0xbb, 0xcc};
    return r;
}

}  // namespace

TEST(Shake128, StreamsTheSameBytesAsOpenSslInAnyPieces) {
    for (const std::size_t seedSize : {0u, 1u, 16u, 100u, 167u}) {
        std::vector<std::uint8_t> seed(seedSize);
        for (std::size_t i = 0; i < seed.size(); ++i)
            seed[i] = static_cast<std::uint8_t>(i * 7 + 3);
        std::vector<std::uint8_t> expected(2000);
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        ASSERT_EQ(EVP_DigestInit_ex(ctx, EVP_shake128(), nullptr), 1);
        ASSERT_EQ(EVP_DigestUpdate(ctx, seed.data(), seed.size()), 1);
        ASSERT_EQ(EVP_DigestFinalXOF(ctx, expected.data(), expected.size()), 1);
        EVP_MD_CTX_free(ctx);

        clash::codec::Shake128Stream stream(seed);
        std::vector<std::uint8_t> got;
        std::size_t piece = 1;
        while (got.size() < expected.size()) {
            const std::size_t n = std::min(piece, expected.size() - got.size());
            const std::size_t at = got.size();
            got.resize(at + n);
            stream.read(got.data() + at, n);
            piece = piece % 200 + 37;  // pieces that straddle the 168-byte blocks
        }
        EXPECT_EQ(got, expected) << "seed of " << seedSize << " bytes";
    }
}

TEST(Vmess, UuidsParseWithOrWithoutDashes) {
    EXPECT_EQ(toHex(vec(kUuid)), "b831381d63244d53ad4f8cda48b30811");
    EXPECT_EQ(vm::parseUuid("B831381D63244D53AD4F8CDA48B30811"), kUuid);
    for (const char* bad :
         {"", "b831381d-6324-4d53-ad4f-8cda48b3081", "b831381d-6324-4d53-ad4f-8cda48b308111",
          "g831381d63244d53ad4f8cda48b30811", "b831381d 6324 4d53 ad4f 8cda48b30811"})
        EXPECT_FALSE(vm::parseUuid(bad)) << bad;
}

TEST(Vmess, KeysAndAlterIds) {
    const auto user = vm::makeUserId(kUuid);
    EXPECT_EQ(toHex(vec(user.cmdKey)), "b50d916ac0cec067981af8e5f38a758f");
    const auto alters = vm::alterIds(kUuid, 2);
    ASSERT_EQ(alters.size(), 2u);
    EXPECT_EQ(toHex(vec(alters[0].uuid)), "5a07183412d5980a72ac845d5568d17d");
    EXPECT_EQ(toHex(vec(alters[1].uuid)), "b5f0dba2de16aea1087efdbaa0aac7a3");
    EXPECT_TRUE(vm::alterIds(kUuid, 0).empty());
}

TEST(Vmess, KdfNestsHmacSha256) {
    const auto user = vm::makeUserId(kUuid);
    const auto k = [](std::string_view s) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()),
                                             s.size());
    };
    EXPECT_EQ(toHex(vec(vm::kdf(user.cmdKey, {k("AES Auth ID Encryption")}))),
              "1415ba74ca8b3d041a8f583fb4116315c589ae7b6e81765b601aa166c62871f7");
    EXPECT_EQ(toHex(vec(vm::kdf(user.cmdKey, {k("VMess Header AEAD Key"), k("0123456789abcdef"),
                                              k("nonce-08")}))),
              "43282fbcf5b015c245e4f7b7f4a50c724715c7bac8635c05b6995ccce8d8fed4");
    // A path element longer than the hash's block is hashed first.
    const std::string longKey(100, 'x');
    EXPECT_EQ(toHex(vec(vm::kdf(k("k"), {k(longKey), k("y")}))),
              "cb8912ebded87541c7bb46038b9d22fb1419abfd20e8e90da61ac1a78a1a4610");
}

TEST(Vmess, RequestHeadersInBothForms) {
    const auto user = vm::makeUserId(kUuid);
    const auto request = exampleRequest();
    const std::array<std::uint8_t, 4> authRandom = {1, 2, 3, 4};
    const std::array<std::uint8_t, 8> nonce = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(vm::sealAeadRequest(user, request, 1700000000, authRandom, nonce, out));
    EXPECT_EQ(toHex(out),
              "4774fe5cc901ea4f81f2159909767a36cce1775318efd2944ad18b20ce2b173d03f9111213141516"
              "1718991daf8fd2c3c6771c64f4970f786617627b146b409dd0bab6dd342116be5030fea84f5294b2"
              "19289d53427da8a52ce812c17bb7694e88e25382a012f8741ee029281db76c98ad5020779d51");

    const auto alter = vm::alterIds(kUuid, 1).front();
    ASSERT_TRUE(vm::sealLegacyRequest(user, alter, request, 1700000000, out));
    EXPECT_EQ(toHex(out),
              "56e8c2bc23bffa8fcc79da1aea97bcaa18f036e9be34286ce571390b9e2b86b06695bd191c0d89bf"
              "2f3eed1acc9fc9fdf176945f2a8c440d27bfc1643534868d1c729a2017e1f30b9bd179d8");

    vm::Request tooLong = request;
    tooLong.destination.host.assign(256, 'a');
    EXPECT_FALSE(vm::sealAeadRequest(user, tooLong, 1, authRandom, nonce, out));
    EXPECT_FALSE(vm::sealLegacyRequest(user, alter, tooLong, 1, out));
}

TEST(Vmess, ResponseHeadersInAnySplit) {
    const auto request = exampleRequest();
    const struct {
        bool aead;
        const char* hex;
    } rows[] = {
        {true, "9bdfb1639712b6a6348d0087b8d1af379ecf68aab5eb6faa019ac55ac4d417e8b3e61579b743"},
        {false, "2f2643ca"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.aead ? "aead" : "legacy");
        auto bytes = fromHex(row.hex);
        const std::vector<std::uint8_t> body = {'b', 'o', 'd', 'y'};
        bytes.insert(bytes.end(), body.begin(), body.end());
        for (std::size_t split = 1; split < bytes.size(); ++split) {
            vm::ResponseReader reader(request, row.aead);
            std::size_t consumed = 0;
            std::size_t at = 0;
            ParseStatus s = reader.feed({bytes.data(), split}, consumed);
            at += consumed;
            if (s == ParseStatus::NeedMore) {
                s = reader.feed({bytes.data() + at, bytes.size() - at}, consumed);
                at += consumed;
            }
            ASSERT_EQ(s, ParseStatus::Done) << "split at " << split;
            EXPECT_EQ(bytes.size() - at, body.size()) << "split at " << split;
        }
        // Another request's answer (another response check byte) is refused.
        vm::Request other = request;
        other.responseAuth = 0x5b;
        vm::ResponseReader reader(other, row.aead);
        std::size_t consumed = 0;
        EXPECT_EQ(reader.feed(bytes, consumed), ParseStatus::Invalid);
    }
}

TEST(Vmess, ChunksMatchTheTableAndRoundTrip) {
    const auto request = exampleRequest();
    vm::ChunkWriter writer(request.security, request.bodyKey, request.bodyIv, request.options);
    std::vector<std::uint8_t> out(writer.maxSealedSize(5));
    const std::uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
    out.resize(writer.seal(hello, 5, out.data()));
    EXPECT_EQ(toHex(out), "985dc76e58df1d1b6686ac14fce9bcc0f768b9c8beb10f");

    using S = vm::Security;
    for (const S security : {S::Aes128Gcm, S::Chacha20Poly1305, S::None}) {
        for (const std::uint8_t options :
             {std::uint8_t{vm::kOptionChunkStream},
              std::uint8_t{vm::kOptionChunkStream | vm::kOptionChunkMasking},
              std::uint8_t{vm::kOptionChunkStream | vm::kOptionChunkMasking |
                           vm::kOptionGlobalPadding}}) {
            SCOPED_TRACE(testing::Message() << "security " << static_cast<int>(security)
                                            << " options " << static_cast<int>(options));
            vm::ChunkWriter w(security, request.bodyKey, request.bodyIv, options);
            std::vector<std::uint8_t> plain(40000);
            for (std::size_t i = 0; i < plain.size(); ++i)
                plain[i] = static_cast<std::uint8_t>(i * 13);
            std::vector<std::uint8_t> wire(w.maxSealedSize(plain.size()) + w.maxSealedSize(0));
            std::size_t n = w.seal(plain.data(), plain.size(), wire.data());
            n += w.sealEnd(wire.data() + n);
            wire.resize(n);

            vm::ChunkReader r(security, request.bodyKey, request.bodyIv, options);
            std::vector<std::uint8_t> got;
            std::size_t pos = 0;
            vm::ChunkReader::Result result = vm::ChunkReader::Result::Ok;
            while (pos < wire.size()) {
                const bool payload = r.stage() == vm::ChunkReader::Stage::Payload;
                const std::size_t need = r.needed();
                ASSERT_LE(pos + need, wire.size());
                const std::size_t produce = payload ? r.payloadSize() : 0;
                const std::size_t at = got.size();
                got.resize(at + produce);
                result = r.step(wire.data() + pos, got.data() + at);
                if (result != vm::ChunkReader::Result::Ok)
                    break;
                pos += need;
            }
            EXPECT_EQ(result, vm::ChunkReader::Result::End);
            EXPECT_EQ(got, plain);

            // A flipped bit in a sealed payload is caught (AEAD), or garbles only the data.
            if (security != S::None) {
                std::vector<std::uint8_t> bad = wire;
                bad[10] ^= 1;
                vm::ChunkReader broken(security, request.bodyKey, request.bodyIv, options);
                ASSERT_EQ(broken.step(bad.data(), nullptr), vm::ChunkReader::Result::Ok);
                std::vector<std::uint8_t> sink(broken.payloadSize());
                EXPECT_EQ(broken.step(bad.data() + 2, sink.data()),
                          vm::ChunkReader::Result::Corrupt);
            }
        }
    }
}

TEST(V2rayAddress, WritesPortFirstAndReadsBack) {
    const struct {
        Destination dest;
        const char* hex;
    } rows[] = {
        {{"example.com", {}, 443}, "01bb020b6578616d706c652e636f6d"},
        {{"", boost::asio::ip::make_address("10.1.2.3"), 80}, "0050010a010203"},
        {{"", boost::asio::ip::make_address("::ffff:10.1.2.3"), 80}, "0050010a010203"},
        {{"", boost::asio::ip::make_address("2001:db8::1"), 53},
         "00350320010db8000000000000000000000001"},
    };
    for (const auto& row : rows) {
        std::vector<std::uint8_t> out;
        ASSERT_TRUE(clash::codec::appendV2rayAddress(out, row.dest));
        EXPECT_EQ(toHex(out), row.hex);
        const auto parsed = clash::codec::parseV2rayAddress(out);
        ASSERT_EQ(parsed.status, ParseStatus::Done);
        EXPECT_EQ(parsed.consumed, out.size());
        EXPECT_EQ(parsed.destination.port, row.dest.port);
        for (std::size_t cut = 0; cut < out.size(); ++cut)
            EXPECT_EQ(clash::codec::parseV2rayAddress({out.data(), cut}).status,
                      ParseStatus::NeedMore);
    }
    EXPECT_EQ(clash::codec::parseV2rayAddress(fromHex("0050090a010203")).status,
              ParseStatus::Invalid);
    EXPECT_EQ(clash::codec::parseV2rayAddress(fromHex("00500200")).status, ParseStatus::Invalid);
    std::vector<std::uint8_t> out;
    EXPECT_FALSE(clash::codec::appendV2rayAddress(out, {std::string(256, 'a'), {}, 1}));
    EXPECT_TRUE(out.empty());
}

TEST(Vless, RequestResponseAndDatagrams) {
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(clash::codec::vless::appendRequest(out, kUuid, clash::codec::vless::kCommandTcp,
                                                   {"example.com", {}, 443}));
    EXPECT_EQ(toHex(out), "00b831381d63244d53ad4f8cda48b30811000101bb020b6578616d706c652e636f6d");

    const struct {
        const char* hex;
        ParseStatus status;
        std::size_t consumed;
    } rows[] = {
        {"", ParseStatus::NeedMore, 0},       {"00", ParseStatus::NeedMore, 0},
        {"0000", ParseStatus::Done, 2},       {"000000ff", ParseStatus::Done, 2},
        {"0002ab", ParseStatus::NeedMore, 0}, {"0002abcd", ParseStatus::Done, 4},
        {"01", ParseStatus::Invalid, 0},
    };
    for (const auto& row : rows) {
        const auto r = clash::codec::vless::parseResponse(fromHex(row.hex));
        EXPECT_EQ(r.status, row.status) << row.hex;
        EXPECT_EQ(r.consumed, row.consumed) << row.hex;
    }

    out.clear();
    const std::vector<std::uint8_t> payload = {1, 2, 3};
    ASSERT_TRUE(clash::codec::vless::appendDatagram(out, payload));
    EXPECT_EQ(toHex(out), "0003010203");
    EXPECT_FALSE(clash::codec::vless::appendDatagram(out, std::vector<std::uint8_t>(0x10000)));
}
