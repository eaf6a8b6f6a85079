// VMess under a hostile server and arbitrary splits. Byte 0 picks the header form, the body
// cipher and the options; byte 1 the piece size.
//   raw mode: the rest is what the server sends: a response header, then body chunks; the
//   readers must fail cleanly or yield no more plaintext than they got bytes.
//   sealed mode: the rest is plaintext that we seal and read back in pieces, optionally with a
//   flipped byte; the reader must return exactly the plaintext, or notice the flip (AEAD).
#include "codec/vmess.h"

#include <cstdlib>

namespace vm = clash::codec::vmess;

namespace {

// The step machine fed from a buffer that grows by pieces.
struct Feeder {
    explicit Feeder(vm::ChunkReader& r) : reader(r) {}
    vm::ChunkReader& reader;
    std::vector<std::uint8_t> pending;
    std::vector<std::uint8_t> plain;
    bool failed = false;
    bool ended = false;

    void feed(const std::uint8_t* p, std::size_t n) {
        if (failed || ended)
            return;
        pending.insert(pending.end(), p, p + n);
        std::size_t pos = 0;
        while (pending.size() - pos >= reader.needed()) {
            const std::size_t need = reader.needed();
            const bool payload = reader.stage() == vm::ChunkReader::Stage::Payload;
            const std::size_t produce = payload ? reader.payloadSize() : 0;
            const std::size_t at = plain.size();
            plain.resize(at + produce);
            const auto r = reader.step(pending.data() + pos, plain.data() + at);
            if (r != vm::ChunkReader::Result::Ok) {
                plain.resize(at);
                failed = r == vm::ChunkReader::Result::Corrupt;
                ended = r == vm::ChunkReader::Result::End;
                return;
            }
            pos += need;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(pos));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3)
        return 0;
    const bool aead = data[0] & 1;
    const bool sealed = data[0] & 2;
    const vm::Security security = data[0] & 4   ? vm::Security::Chacha20Poly1305
                                  : data[0] & 8 ? vm::Security::None
                                                : vm::Security::Aes128Gcm;
    std::uint8_t options = vm::kOptionChunkStream;
    if (data[0] & 16)
        options |= vm::kOptionChunkMasking;
    if ((data[0] & 48) == 48)
        options |= vm::kOptionGlobalPadding;
    const std::size_t piece = 1 + data[1] * 61u;
    data += 2;
    size -= 2;

    vm::Request request;
    request.security = security;
    request.options = options;
    request.destination.host = "example.com";
    request.destination.port = 443;
    for (std::size_t i = 0; i < 16; ++i) {
        request.bodyKey[i] = static_cast<std::uint8_t>(i * 7);
        request.bodyIv[i] = static_cast<std::uint8_t>(i * 13);
    }
    request.responseAuth = 0x42;

    if (!sealed) {
        vm::ResponseReader response(request, aead);
        std::size_t at = 0;
        clash::codec::ParseStatus s = clash::codec::ParseStatus::NeedMore;
        while (at < size && s == clash::codec::ParseStatus::NeedMore) {
            std::size_t consumed = 0;
            const std::size_t n = std::min(piece, size - at);
            s = response.feed({data + at, n}, consumed);
            if (consumed > n)
                std::abort();
            at += consumed;
            if (s == clash::codec::ParseStatus::NeedMore && consumed != n)
                std::abort();  // NeedMore takes everything offered
        }
        const auto keys = vm::responseKeys(request, aead);
        vm::ChunkReader reader(security, keys.key, keys.iv, options);
        Feeder feeder(reader);
        for (; at < size; at += piece)
            feeder.feed(data + at, std::min(piece, size - at));
        if (feeder.plain.size() > size)
            std::abort();
        return 0;
    }

    const std::vector<std::uint8_t> plain(data, data + size);
    vm::ChunkWriter writer(security, request.bodyKey, request.bodyIv, options);
    std::vector<std::uint8_t> wire(writer.maxSealedSize(plain.size()) + writer.maxSealedSize(0));
    const std::size_t body = writer.seal(plain.data(), plain.size(), wire.data());
    wire.resize(body + writer.sealEnd(wire.data() + body));
    // A flip is looked for in the sealed chunks: padding is not authenticated, and the end
    // chunk is known by its length alone (as v2ray reads it; a cut stream ends the same way).
    const bool flip = body > 2 && (plain[0] & 1) && security != vm::Security::None &&
                      !(options & vm::kOptionGlobalPadding);
    if (flip)
        wire[2 + plain[0] % (body - 2)] ^= 0x20;

    vm::ChunkReader reader(security, request.bodyKey, request.bodyIv, options);
    Feeder feeder(reader);
    for (std::size_t at = 0; at < wire.size(); at += piece)
        feeder.feed(wire.data() + at, std::min(piece, wire.size() - at));
    if (!flip && (!feeder.ended || feeder.failed || feeder.plain != plain))
        std::abort();
    if (flip && feeder.ended && !feeder.failed && feeder.plain == plain)
        std::abort();  // a flipped byte went unnoticed
    return 0;
}
