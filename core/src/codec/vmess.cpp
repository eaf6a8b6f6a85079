#include "codec/vmess.h"

#include "codec/random.h"
#include "codec/v2ray_address.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace clash::codec::vmess {

namespace {

constexpr std::string_view kCmdKeySalt = "c48619fe-8f02-49e0-b9e9-edf763e17e21";
constexpr std::string_view kAlterIdSalt = "16167dc8-16b6-4e6d-b8bb-65dd68113a81";
constexpr std::string_view kAlterIdRetrySalt = "533eff8a-4113-4b10-b5ce-0f5d76b98cd2";

constexpr std::string_view kKdfSalt = "VMess AEAD KDF";
constexpr std::string_view kAuthIdKey = "AES Auth ID Encryption";
constexpr std::string_view kHeaderLengthKey = "VMess Header AEAD Key_Length";
constexpr std::string_view kHeaderLengthNonce = "VMess Header AEAD Nonce_Length";
constexpr std::string_view kHeaderKey = "VMess Header AEAD Key";
constexpr std::string_view kHeaderNonce = "VMess Header AEAD Nonce";
constexpr std::string_view kResponseLengthKey = "AEAD Resp Header Len Key";
constexpr std::string_view kResponseLengthNonce = "AEAD Resp Header Len IV";
constexpr std::string_view kResponseKey = "AEAD Resp Header Key";
constexpr std::string_view kResponseNonce = "AEAD Resp Header IV";

std::span<const std::uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void digest(const EVP_MD* md, std::initializer_list<std::span<const std::uint8_t>> parts,
            std::uint8_t* out) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1;
    for (const auto& p : parts)
        ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
    ok = ok && EVP_DigestFinal_ex(ctx, out, nullptr) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok)
        throw std::runtime_error("a digest is not available");
}

Bytes16 md5Of(std::initializer_list<std::span<const std::uint8_t>> parts) {
    Bytes16 out{};
    digest(EVP_md5(), parts, out.data());
    return out;
}

Bytes16 sha256Prefix(std::span<const std::uint8_t> data) {
    std::uint8_t full[32];
    digest(EVP_sha256(), {data}, full);
    Bytes16 out{};
    std::memcpy(out.data(), full, 16);
    return out;
}

// One level of the nested HMAC: HMAC over the hash of the level below (SHA-256 at the bottom),
// each level keyed by its element of the path. Messages here are short, so each level simply
// hashes its whole input.
std::array<std::uint8_t, 32> nestedHash(std::span<const std::span<const std::uint8_t>> keys,
                                        std::span<const std::uint8_t> message) {
    std::array<std::uint8_t, 32> out{};
    if (keys.empty()) {
        digest(EVP_sha256(), {message}, out.data());
        return out;
    }
    constexpr std::size_t kBlock = 64;  // SHA-256's block, which every level keeps
    const auto below = keys.first(keys.size() - 1);
    const auto key = keys.back();
    std::array<std::uint8_t, kBlock> k{};
    if (key.size() > kBlock) {
        const auto hashed = nestedHash(below, key);
        std::copy(hashed.begin(), hashed.end(), k.begin());
    } else {
        std::copy(key.begin(), key.end(), k.begin());
    }
    std::vector<std::uint8_t> inner(kBlock + message.size());
    for (std::size_t i = 0; i < kBlock; ++i)
        inner[i] = static_cast<std::uint8_t>(k[i] ^ 0x36);
    std::copy(message.begin(), message.end(), inner.begin() + kBlock);
    const auto innerHash = nestedHash(below, inner);
    std::array<std::uint8_t, kBlock + 32> outer{};
    for (std::size_t i = 0; i < kBlock; ++i)
        outer[i] = static_cast<std::uint8_t>(k[i] ^ 0x5C);
    std::copy(innerHash.begin(), innerHash.end(), outer.begin() + kBlock);
    return nestedHash(below, outer);
}

Bytes16 kdf16(std::span<const std::uint8_t> key,
              std::initializer_list<std::span<const std::uint8_t>> path) {
    const auto full = kdf(key, path);
    Bytes16 out{};
    std::memcpy(out.data(), full.data(), 16);
    return out;
}

std::array<std::uint8_t, kAeadNonceSize> kdfNonce(
    std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> path) {
    const auto full = kdf(key, path);
    std::array<std::uint8_t, kAeadNonceSize> out{};
    std::memcpy(out.data(), full.data(), out.size());
    return out;
}

std::uint32_t fnv1a(std::span<const std::uint8_t> data) {
    std::uint32_t h = 2166136261u;
    for (const std::uint8_t b : data) {
        h ^= b;
        h *= 16777619u;
    }
    return h;
}

void appendUint32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void appendUint64(std::uint8_t* out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

// Version, keys, options, security, command, destination, padding and their FNV-1a hash.
bool plainHeader(const Request& r, std::vector<std::uint8_t>& out) {
    out.clear();
    out.push_back(1);
    out.insert(out.end(), r.bodyIv.begin(), r.bodyIv.end());
    out.insert(out.end(), r.bodyKey.begin(), r.bodyKey.end());
    out.push_back(r.responseAuth);
    out.push_back(r.options);
    const std::size_t padding = std::min<std::size_t>(r.padding.size(), 15);
    out.push_back(
        static_cast<std::uint8_t>((padding << 4) | static_cast<std::uint8_t>(r.security)));
    out.push_back(0);
    out.push_back(static_cast<std::uint8_t>(r.command));
    if (!appendV2rayAddress(out, r.destination))
        return false;
    out.insert(out.end(), r.padding.begin(),
               r.padding.begin() + static_cast<std::ptrdiff_t>(padding));
    appendUint32(out, fnv1a(out));
    return true;
}

// AES-128 in CFB mode (128-bit feedback), kept across calls as the stream continues.
class CfbStream {
public:
    CfbStream(const Bytes16& key, const Bytes16& iv, bool encrypt) : ctx_(EVP_CIPHER_CTX_new()) {
        if (ctx_ == nullptr || EVP_CipherInit_ex(ctx_, EVP_aes_128_cfb128(), nullptr, key.data(),
                                                 iv.data(), encrypt ? 1 : 0) != 1)
            throw std::runtime_error("AES-128-CFB is not available");
    }
    ~CfbStream() { EVP_CIPHER_CTX_free(ctx_); }
    CfbStream(const CfbStream&) = delete;
    CfbStream& operator=(const CfbStream&) = delete;
    void apply(std::uint8_t* data, std::size_t n) {
        int out = 0;
        if (n > 0 && EVP_CipherUpdate(ctx_, data, &out, data, static_cast<int>(n)) != 1)
            throw std::runtime_error("AES-128-CFB failed");
    }

private:
    EVP_CIPHER_CTX* ctx_;
};

}  // namespace

std::optional<Bytes16> parseUuid(std::string_view text) {
    Bytes16 out{};
    std::size_t n = 0;
    int high = -1;
    for (const char c : text) {
        if (c == '-')
            continue;
        int v = -1;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        if (v < 0 || n == out.size())
            return std::nullopt;
        if (high < 0) {
            high = v;
        } else {
            out[n++] = static_cast<std::uint8_t>((high << 4) | v);
            high = -1;
        }
    }
    if (n != out.size() || high >= 0)
        return std::nullopt;
    return out;
}

UserId makeUserId(const Bytes16& uuid) {
    UserId id;
    id.uuid = uuid;
    id.cmdKey = md5Of({uuid, bytesOf(kCmdKeySalt)});
    return id;
}

std::vector<UserId> alterIds(const Bytes16& primary, std::size_t count) {
    std::vector<UserId> out;
    out.reserve(count);
    Bytes16 previous = primary;
    for (std::size_t i = 0; i < count; ++i) {
        // MD5 over the previous id and a salt; should it repeat the previous id, the hash goes on
        // over a further salt.
        std::vector<std::uint8_t> hashed(previous.begin(), previous.end());
        const auto salt = bytesOf(kAlterIdSalt);
        hashed.insert(hashed.end(), salt.begin(), salt.end());
        Bytes16 next = md5Of({hashed});
        while (next == previous) {
            const auto retry = bytesOf(kAlterIdRetrySalt);
            hashed.insert(hashed.end(), retry.begin(), retry.end());
            next = md5Of({hashed});
        }
        out.push_back(makeUserId(next));
        previous = next;
    }
    return out;
}

std::array<std::uint8_t, 32> kdf(std::span<const std::uint8_t> key,
                                 std::initializer_list<std::span<const std::uint8_t>> path) {
    std::vector<std::span<const std::uint8_t>> keys;
    keys.reserve(path.size() + 1);
    keys.push_back(bytesOf(kKdfSalt));
    keys.insert(keys.end(), path.begin(), path.end());
    return nestedHash(keys, key);
}

void randomize(Request& request) {
    randomBytes(request.bodyKey);
    randomBytes(request.bodyIv);
    std::uint8_t extra[2];
    randomBytes(extra);
    request.responseAuth = extra[0];
    request.padding.resize(extra[1] % 16);
    randomBytes(request.padding);
}

bool sealAeadRequest(const UserId& user, const Request& request, std::int64_t unixTime,
                     std::span<const std::uint8_t, 4> authRandom,
                     std::span<const std::uint8_t, 8> connectionNonce,
                     std::vector<std::uint8_t>& out) {
    std::vector<std::uint8_t> header;
    if (!plainHeader(request, header))
        return false;

    // The auth id: time, random bytes and their CRC32, encrypted as one AES block.
    std::uint8_t id[16];
    appendUint64(id, static_cast<std::uint64_t>(unixTime));
    std::memcpy(id + 8, authRandom.data(), 4);
    std::uint32_t crc = 0xFFFFFFFFu;
    for (int i = 0; i < 12; ++i) {
        crc ^= id[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    crc ^= 0xFFFFFFFFu;
    for (int i = 0; i < 4; ++i)
        id[12 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    const Bytes16 idKey = kdf16(user.cmdKey, {bytesOf(kAuthIdKey)});
    std::uint8_t authId[16];
    {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n = 0;
        const bool ok =
            ctx != nullptr &&
            EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, idKey.data(), nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_EncryptUpdate(ctx, authId, &n, id, 16) == 1 && n == 16;
        EVP_CIPHER_CTX_free(ctx);
        if (!ok)
            throw std::runtime_error("AES-128 is not available");
    }
    const std::span<const std::uint8_t> authIdSpan(authId, 16);
    const std::span<const std::uint8_t> nonceSpan(connectionNonce.data(), 8);

    out.assign(authId, authId + 16);

    const std::uint8_t length[2] = {static_cast<std::uint8_t>(header.size() >> 8),
                                    static_cast<std::uint8_t>(header.size() & 0xFF)};
    AeadKey lengthKey(AeadAlgorithm::Aes128Gcm,
                      kdf16(user.cmdKey, {bytesOf(kHeaderLengthKey), authIdSpan, nonceSpan}), true);
    const auto lengthNonce =
        kdfNonce(user.cmdKey, {bytesOf(kHeaderLengthNonce), authIdSpan, nonceSpan});
    std::size_t at = out.size();
    out.resize(at + 2 + kAeadTagSize);
    lengthKey.seal(lengthNonce.data(), authIdSpan, length, 2, out.data() + at, out.data() + at + 2);

    out.insert(out.end(), connectionNonce.begin(), connectionNonce.end());

    AeadKey headerKey(AeadAlgorithm::Aes128Gcm,
                      kdf16(user.cmdKey, {bytesOf(kHeaderKey), authIdSpan, nonceSpan}), true);
    const auto headerNonce = kdfNonce(user.cmdKey, {bytesOf(kHeaderNonce), authIdSpan, nonceSpan});
    at = out.size();
    out.resize(at + header.size() + kAeadTagSize);
    headerKey.seal(headerNonce.data(), authIdSpan, header.data(), header.size(), out.data() + at,
                   out.data() + at + header.size());
    return true;
}

bool sealLegacyRequest(const UserId& primary, const UserId& alter, const Request& request,
                       std::int64_t unixTime, std::vector<std::uint8_t>& out) {
    std::vector<std::uint8_t> header;
    if (!plainHeader(request, header))
        return false;
    std::uint8_t time[8];
    appendUint64(time, static_cast<std::uint64_t>(unixTime));
    unsigned int len = 0;
    std::uint8_t auth[EVP_MAX_MD_SIZE];
    if (HMAC(EVP_md5(), alter.uuid.data(), static_cast<int>(alter.uuid.size()), time, sizeof time,
             auth, &len) == nullptr)
        throw std::runtime_error("HMAC-MD5 is not available");
    const std::span<const std::uint8_t> t(time, 8);
    const Bytes16 iv = md5Of({t, t, t, t});
    CfbStream cfb(primary.cmdKey, iv, true);
    cfb.apply(header.data(), header.size());
    out.assign(auth, auth + len);
    out.insert(out.end(), header.begin(), header.end());
    return true;
}

BodyKeys responseKeys(const Request& request, bool aead) {
    BodyKeys k;
    if (aead) {
        k.key = sha256Prefix(request.bodyKey);
        k.iv = sha256Prefix(request.bodyIv);
    } else {
        k.key = md5Of({request.bodyKey});
        k.iv = md5Of({request.bodyIv});
    }
    return k;
}

// ---- response header ----

struct ResponseReader::Cfb {
    Cfb(const Bytes16& key, const Bytes16& iv) : stream(key, iv, false) {}
    CfbStream stream;
};

ResponseReader::ResponseReader(const Request& request, bool aead)
    : aead_(aead), responseAuth_(request.responseAuth), keys_(responseKeys(request, aead)) {
    if (!aead_)
        cfb_ = std::make_unique<Cfb>(keys_.key, keys_.iv);
}

ResponseReader::~ResponseReader() = default;

ParseStatus ResponseReader::feed(std::span<const std::uint8_t> in, std::size_t& consumed) {
    consumed = 0;
    const std::size_t before = plain_.size();
    auto checkHeader = [&](std::span<const std::uint8_t> h) -> ParseStatus {
        // auth byte, options, command, command length (+ command data)
        if (h.size() < 4)
            return ParseStatus::NeedMore;
        if (h[0] != responseAuth_)
            return ParseStatus::Invalid;
        if (h.size() < 4u + h[3])
            return ParseStatus::NeedMore;
        return ParseStatus::Done;
    };
    if (!aead_) {
        // Byte by byte until the header's own length is known: what follows is the body, which
        // the stream must not decrypt.
        for (std::size_t i = 0; i < in.size(); ++i) {
            plain_.push_back(in[i]);
            cfb_->stream.apply(&plain_.back(), 1);
            const ParseStatus s = checkHeader(plain_);
            if (s != ParseStatus::NeedMore) {
                consumed = i + 1;
                return s;
            }
        }
        consumed = in.size();
        return ParseStatus::NeedMore;
    }
    // AEAD: the sealed length, then the sealed header.
    plain_.insert(plain_.end(), in.begin(), in.end());
    constexpr std::size_t kSealedLength = 2 + kAeadTagSize;
    if (plain_.size() < kSealedLength) {
        consumed = in.size();
        return ParseStatus::NeedMore;
    }
    if (headerLength_ == 0) {
        std::uint8_t len[2];
        AeadKey key(AeadAlgorithm::Aes128Gcm, kdf16(keys_.key, {bytesOf(kResponseLengthKey)}),
                    false);
        const auto nonce = kdfNonce(keys_.iv, {bytesOf(kResponseLengthNonce)});
        if (!key.open(nonce.data(), {}, plain_.data(), 2, plain_.data() + 2, len))
            return ParseStatus::Invalid;
        headerLength_ = (std::size_t{len[0]} << 8) | len[1];
        if (headerLength_ < 4)
            return ParseStatus::Invalid;
    }
    const std::size_t total = kSealedLength + headerLength_ + kAeadTagSize;
    if (plain_.size() < total) {
        consumed = in.size();
        return ParseStatus::NeedMore;
    }
    std::vector<std::uint8_t> header(headerLength_);
    AeadKey key(AeadAlgorithm::Aes128Gcm, kdf16(keys_.key, {bytesOf(kResponseKey)}), false);
    const auto nonce = kdfNonce(keys_.iv, {bytesOf(kResponseNonce)});
    if (!key.open(nonce.data(), {}, plain_.data() + kSealedLength, headerLength_,
                  plain_.data() + kSealedLength + headerLength_, header.data()))
        return ParseStatus::Invalid;
    const ParseStatus s = checkHeader(header);
    if (s == ParseStatus::NeedMore)
        return ParseStatus::Invalid;  // the sealed header is whole: a short one is broken
    consumed = total - before;
    return s;
}

// ---- body ----

ChunkCipher::ChunkCipher(Security s, const Bytes16& key, const Bytes16& iv, std::uint8_t options,
                         bool encrypt)
    : security(s) {
    if (security == Security::Aes128Gcm) {
        aead.emplace(AeadAlgorithm::Aes128Gcm, key, encrypt);
    } else if (security == Security::Chacha20Poly1305) {
        // The 32-byte key is MD5 of the body key and MD5 of that.
        std::array<std::uint8_t, 32> full{};
        const Bytes16 first = md5Of({key});
        const Bytes16 second = md5Of({first});
        std::memcpy(full.data(), first.data(), 16);
        std::memcpy(full.data() + 16, second.data(), 16);
        aead.emplace(AeadAlgorithm::Chacha20Poly1305, full, encrypt);
    }
    std::memcpy(nonce.data(), iv.data(), nonce.size());
    if (options & kOptionChunkMasking) {
        mask.emplace(iv);
        padding = (options & kOptionGlobalPadding) != 0;
    }
}

std::size_t ChunkCipher::overhead() const {
    return aead ? kAeadTagSize : 0;
}

void ChunkCipher::nextNonce() {
    nonce[0] = static_cast<std::uint8_t>(count >> 8);
    nonce[1] = static_cast<std::uint8_t>(count & 0xFF);
    ++count;
}

std::size_t ChunkWriter::maxSealedSize(std::size_t n) const {
    const std::size_t chunks =
        std::max<std::size_t>(1, (n + kMaxChunkPayload - 1) / kMaxChunkPayload);
    return n + chunks * (2 + c_.overhead() + 63);
}

std::size_t ChunkWriter::sealChunk(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    // The padding length comes first from the mask stream, then the length's mask.
    const std::size_t padding = c_.padding ? c_.mask->nextUint16() % 64 : 0;
    const std::size_t size = n + c_.overhead() + padding;
    const std::uint16_t masked =
        static_cast<std::uint16_t>(size) ^ (c_.mask ? c_.mask->nextUint16() : std::uint16_t{0});
    out[0] = static_cast<std::uint8_t>(masked >> 8);
    out[1] = static_cast<std::uint8_t>(masked & 0xFF);
    std::uint8_t* body = out + 2;
    if (c_.aead) {
        c_.nextNonce();
        c_.aead->seal(c_.nonce.data(), {}, in, n, body, body + n);
    } else if (n > 0) {
        std::memcpy(body, in, n);
    }
    randomBytes({body + n + c_.overhead(), padding});
    return 2 + size;
}

std::size_t ChunkWriter::seal(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    std::uint8_t* const start = out;
    while (n > 0) {
        const std::size_t take = std::min(n, kMaxChunkPayload);
        out += sealChunk(in, take, out);
        in += take;
        n -= take;
    }
    return static_cast<std::size_t>(out - start);
}

ChunkReader::Result ChunkReader::step(const std::uint8_t* in, std::uint8_t* out) {
    if (stage_ == Stage::Length) {
        padding_ = c_.padding ? c_.mask->nextUint16() % 64 : 0;
        const std::uint16_t mask = c_.mask ? c_.mask->nextUint16() : 0;
        size_ = static_cast<std::uint16_t>(((in[0] << 8) | in[1]) ^ mask);
        if (size_ == c_.overhead() + padding_)
            return Result::End;
        if (size_ < c_.overhead() + padding_)
            return Result::Corrupt;
        stage_ = Stage::Payload;
        return Result::Ok;
    }
    const std::size_t plain = payloadSize();
    if (c_.aead) {
        c_.nextNonce();
        if (!c_.aead->open(c_.nonce.data(), {}, in, plain, in + plain, out))
            return Result::Corrupt;
    } else if (out != in) {
        std::memmove(out, in, plain);
    }
    stage_ = Stage::Length;
    return Result::Ok;
}

}  // namespace clash::codec::vmess
