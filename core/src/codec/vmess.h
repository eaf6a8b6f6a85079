// VMess framing: user ids and their keys, the request header in its AEAD form (alterId 0) and
// its legacy form (alterId > 0), the response header, and the chunked body with length masking
// and padding. Pure byte work over OpenSSL; no I/O.
#pragma once

#include "codec/aead.h"
#include "codec/shake128.h"
#include "codec/socks5_client.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace clash::codec::vmess {

using Bytes16 = std::array<std::uint8_t, 16>;

// "b831381d-6324-4d53-ad4f-8cda48b30811" (dashes optional, any case).
std::optional<Bytes16> parseUuid(std::string_view text);

struct UserId {
    Bytes16 uuid{};
    Bytes16 cmdKey{};  // MD5(uuid, fixed salt): keys the header
};
UserId makeUserId(const Bytes16& uuid);
// The ids a legacy server also accepts for the user, derived one from the next.
std::vector<UserId> alterIds(const Bytes16& primary, std::size_t count);

// The nested HMAC-SHA256 key derivation of the AEAD header: the salt "VMess AEAD KDF", then each
// element of `path` in turn, keys the hash of `key`. 32 bytes.
std::array<std::uint8_t, 32> kdf(std::span<const std::uint8_t> key,
                                 std::initializer_list<std::span<const std::uint8_t>> path);

enum class Security : std::uint8_t { Aes128Gcm = 0x03, Chacha20Poly1305 = 0x04, None = 0x05 };
enum class Command : std::uint8_t { Tcp = 0x01, Udp = 0x02 };

inline constexpr std::uint8_t kOptionChunkStream = 0x01;
inline constexpr std::uint8_t kOptionChunkMasking = 0x04;
inline constexpr std::uint8_t kOptionGlobalPadding = 0x08;

struct Request {
    Command command = Command::Tcp;
    Destination destination;
    Security security = Security::Aes128Gcm;
    std::uint8_t options = kOptionChunkStream;
    Bytes16 bodyKey{};
    Bytes16 bodyIv{};
    std::uint8_t responseAuth = 0;
    std::vector<std::uint8_t> padding;  // 0 to 15 random bytes
};

// Random request keys, response check byte and padding, as a client draws them.
void randomize(Request& request);

// The AEAD request: auth id, sealed length, connection nonce, sealed header. `authRandom` and
// `connectionNonce` are random per connection. False when the destination cannot be written.
bool sealAeadRequest(const UserId& user, const Request& request, std::int64_t unixTime,
                     std::span<const std::uint8_t, 4> authRandom,
                     std::span<const std::uint8_t, 8> connectionNonce,
                     std::vector<std::uint8_t>& out);
// The legacy request: HMAC-MD5 of the time under `alter`'s id, then the header under the primary
// user's key (AES-128-CFB). `unixTime` is the client's clock moved by up to 30 s either way.
bool sealLegacyRequest(const UserId& primary, const UserId& alter, const Request& request,
                       std::int64_t unixTime, std::vector<std::uint8_t>& out);

// The response body's key and IV from the request's: MD5 (legacy) or SHA-256 (AEAD) of each.
struct BodyKeys {
    Bytes16 key{};
    Bytes16 iv{};
};
BodyKeys responseKeys(const Request& request, bool aead);

// Reads the server's response header from the front of the received bytes.
class ResponseReader {
public:
    ResponseReader(const Request& request, bool aead);
    ~ResponseReader();
    ResponseReader(const ResponseReader&) = delete;
    ResponseReader& operator=(const ResponseReader&) = delete;

    // Invalid: not this request's answer (wrong user, or not a VMess server). Done: `consumed`
    // bytes were the header; the body follows.
    ParseStatus feed(std::span<const std::uint8_t> in, std::size_t& consumed);

private:
    struct Cfb;
    bool aead_;
    std::uint8_t responseAuth_;
    BodyKeys keys_;
    std::unique_ptr<Cfb> cfb_;  // legacy: the header's decryption, kept across feeds
    std::vector<std::uint8_t> plain_;
    std::size_t headerLength_ = 0;  // AEAD: from the sealed length, once read
};

// The cipher of one direction of the body: AEAD chunks counted into the nonce, or none, with
// the length masked by a SHAKE128 stream of the IV and random padding when the options ask.
struct ChunkCipher {
    ChunkCipher(Security security, const Bytes16& key, const Bytes16& iv, std::uint8_t options,
                bool encrypt);
    std::size_t overhead() const;  // tag bytes per chunk

    Security security;
    std::optional<AeadKey> aead;
    std::array<std::uint8_t, kAeadNonceSize> nonce{};
    std::uint16_t count = 0;
    std::optional<Shake128Stream> mask;
    bool padding = false;

    void nextNonce();
};

// Plaintext per chunk at most; the chunk with its tag and padding stays within 16 KiB.
inline constexpr std::size_t kMaxChunkPayload = 16 * 1024 - 16 - 64;
// One chunk on the wire at most: the length and 64 KiB.
inline constexpr std::size_t kMaxChunkSize = 2 + 0xFFFF;

class ChunkWriter {
public:
    ChunkWriter(Security security, const Bytes16& key, const Bytes16& iv, std::uint8_t options)
        : c_(security, key, iv, options, true) {}
    // Bytes that sealing `n` plaintext bytes produces at most.
    std::size_t maxSealedSize(std::size_t n) const;
    // Seals `n` bytes (split into chunks of at most kMaxChunkPayload) into `out`, which has room
    // for maxSealedSize(n) and does not overlap `in`; returns bytes written.
    std::size_t seal(const std::uint8_t* in, std::size_t n, std::uint8_t* out);
    // One chunk of exactly `n` bytes (a datagram), n <= kMaxChunkPayload.
    std::size_t sealChunk(const std::uint8_t* in, std::size_t n, std::uint8_t* out);
    // The empty chunk that ends the stream.
    std::size_t sealEnd(std::uint8_t* out) { return sealChunk(nullptr, 0, out); }

private:
    ChunkCipher c_;
};

// The receiving half as a step machine: each step needs exactly needed() bytes, a masked length
// or a sealed payload, so the caller decides where ciphertext and plaintext live.
class ChunkReader {
public:
    enum class Stage { Length, Payload };
    enum class Result { Ok, Corrupt, End };

    ChunkReader(Security security, const Bytes16& key, const Bytes16& iv, std::uint8_t options)
        : c_(security, key, iv, options, false) {}
    Stage stage() const { return stage_; }
    std::size_t needed() const { return stage_ == Stage::Length ? 2 : size_; }
    // Plaintext of the pending payload step.
    std::size_t payloadSize() const { return size_ - padding_ - c_.overhead(); }
    // Consumes needed() bytes of `in`; a payload step writes payloadSize() bytes to `out`
    // (which may equal `in`). End: the sender's empty chunk, the end of the stream.
    Result step(const std::uint8_t* in, std::uint8_t* out);

private:
    ChunkCipher c_;
    Stage stage_ = Stage::Length;
    std::size_t size_ = 0;
    std::size_t padding_ = 0;
};

}  // namespace clash::codec::vmess
