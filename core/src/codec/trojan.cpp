/*
 * Encodes the Trojan request header and converts UDP datagrams to and from frames on a byte
 * stream. The caller hashes the password once or as needed, passes the hash to appendRequest, and
 * then exchanges frames if it asked for UDP. Addresses go through the shared SOCKS address
 * functions.
 */
#include "codec/trojan.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace clash::codec::trojan {

std::string passwordHash(std::string_view password) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(password.data(), password.size(), digest, &len, EVP_sha224(), nullptr) != 1)
        throw std::runtime_error("SHA-224 is not available");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        // High half first: the byte 0x3F becomes "3f", so 28 digest bytes give 56 characters.
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0x0F]);
    }
    return out;
}

bool appendRequest(std::vector<std::uint8_t>& out, std::string_view hash, std::uint8_t cmd,
                   const Destination& dest) {
    const std::size_t start = out.size();
    out.insert(out.end(), hash.begin(), hash.end());
    out.push_back('\r');
    out.push_back('\n');
    out.push_back(cmd);
    if (!appendSocksAddress(out, dest)) {
        // The hash, CRLF and command are already appended, so the buffer is cut back to its
        // earlier length.
        out.resize(start);
        return false;
    }
    out.push_back('\r');
    out.push_back('\n');
    return true;
}

bool appendUdpFrame(std::vector<std::uint8_t>& out, const Destination& dest,
                    std::span<const std::uint8_t> payload) {
    // The length field has two bytes; checking first leaves `out` unchanged on failure.
    if (payload.size() > kMaxUdpPayload)
        return false;
    if (!appendSocksAddress(out, dest))
        return false;
    out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
    out.push_back('\r');
    out.push_back('\n');
    out.insert(out.end(), payload.begin(), payload.end());
    return true;
}

UdpFrame parseUdpFrame(std::span<const std::uint8_t> in) {
    UdpFrame r;
    const auto addr = parseSocksAddress(in);
    if (addr.status != ParseStatus::Done) {
        r.status = addr.status;
        return r;
    }
    const std::size_t at = addr.consumed;
    if (in.size() < at + 4)
        return r;
    // Checked before waiting for the payload, so a stream out of step fails at once instead of
    // waiting on a meaningless length.
    if (in[at + 2] != '\r' || in[at + 3] != '\n') {
        r.status = ParseStatus::Invalid;
        return r;
    }
    // With an IPv4 address `at` is 7; length bytes 01 2C mean 300, so the payload starts at 11 and
    // the frame consumes 311.
    const std::size_t len = (std::size_t{in[at]} << 8) | in[at + 1];
    if (in.size() < at + 4 + len)
        return r;
    r.status = ParseStatus::Done;
    r.from = addr.destination;
    r.payloadOffset = at + 4;
    r.payloadSize = len;
    r.consumed = at + 4 + len;
    return r;
}

}  // namespace clash::codec::trojan
