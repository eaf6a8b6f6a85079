#include "codec/websocket.h"

#include "codec/base64.h"
#include "codec/http_connect.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace clash::codec::ws {

namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Header bytes a frame needs, once its first two bytes are known.
std::size_t headerLength(const std::uint8_t* h) {
    const std::size_t len7 = h[1] & 0x7F;
    const std::size_t extended = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    return 2 + extended + ((h[1] & 0x80) ? 4 : 0);
}

}  // namespace

std::string upgradeRequest(std::string_view host, std::string_view path, std::string_view key,
                           const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string hostValue(host);
    for (const auto& [name, value] : headers)
        if (sameFieldName(name, "Host"))
            hostValue = value;
    std::string r = "GET ";
    r += path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
    r += " HTTP/1.1\r\nHost: " + hostValue +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + std::string(key) +
         "\r\nSec-WebSocket-Version: 13\r\n";
    for (const auto& [name, value] : headers) {
        if (sameFieldName(name, "Host"))
            continue;
        r += name + ": " + value + "\r\n";
    }
    r += "\r\n";
    return r;
}

std::string acceptValue(std::string_view key) {
    std::string text(key);
    text += kGuid;
    std::uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return base64(std::span<const std::uint8_t>(digest, sizeof digest));
}

std::size_t writeHeader(std::uint8_t* out, Opcode opcode, std::uint64_t payloadSize,
                        const std::array<std::uint8_t, 4>& mask) {
    out[0] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(opcode));
    std::size_t at = 2;
    if (payloadSize < 126) {
        out[1] = static_cast<std::uint8_t>(0x80 | payloadSize);
    } else if (payloadSize <= 0xFFFF) {
        out[1] = 0x80 | 126;
        out[2] = static_cast<std::uint8_t>(payloadSize >> 8);
        out[3] = static_cast<std::uint8_t>(payloadSize & 0xFF);
        at = 4;
    } else {
        out[1] = 0x80 | 127;
        for (int i = 0; i < 8; ++i)
            out[2 + i] = static_cast<std::uint8_t>(payloadSize >> (56 - 8 * i));
        at = 10;
    }
    std::memcpy(out + at, mask.data(), 4);
    return at + 4;
}

void applyMask(std::uint8_t* data, std::size_t n, const std::array<std::uint8_t, 4>& mask,
               std::size_t offset) {
    std::size_t i = 0;
    // Byte by byte to a word boundary of the mask, then eight bytes at a time.
    while (i < n && (offset + i) % 4 != 0) {
        data[i] ^= mask[(offset + i) % 4];
        ++i;
    }
    std::uint8_t wide[8];
    for (int k = 0; k < 8; ++k)
        wide[k] = mask[static_cast<std::size_t>(k) % 4];
    std::uint64_t m = 0;
    std::memcpy(&m, wide, 8);
    for (; i + 8 <= n; i += 8) {
        std::uint64_t v = 0;
        std::memcpy(&v, data + i, 8);
        v ^= m;
        std::memcpy(data + i, &v, 8);
    }
    for (; i < n; ++i)
        data[i] ^= mask[(offset + i) % 4];
}

FrameReader::Result FrameReader::process(std::uint8_t* buf, std::size_t n) {
    Result r;
    std::size_t i = 0;
    while (i < n) {
        if (remaining_ > 0) {
            const std::size_t take =
                static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, n - i));
            if (inControl_) {
                control_.insert(control_.end(), buf + i, buf + i + take);
            } else if (r.data != i) {
                std::memmove(buf + r.data, buf + i, take);
            }
            if (!inControl_)
                r.data += take;
            i += take;
            remaining_ -= take;
            if (remaining_ == 0 && inControl_) {
                inControl_ = false;
                if (controlOpcode_ != Opcode::Pong) {
                    r.event = controlOpcode_ == Opcode::Ping ? Event::Ping : Event::Close;
                    r.consumed = i;
                    return r;
                }
            }
            continue;
        }
        // A frame header, possibly split across reads.
        header_[headerSize_++] = buf[i++];
        if (headerSize_ < 2 || headerSize_ < headerLength(header_.data()))
            continue;
        const std::uint8_t first = header_[0];
        const auto opcode = static_cast<Opcode>(first & 0x0F);
        const std::size_t len7 = header_[1] & 0x7F;
        std::uint64_t length = len7;
        if (len7 == 126) {
            length = (std::uint64_t{header_[2]} << 8) | header_[3];
        } else if (len7 == 127) {
            length = 0;
            for (int k = 0; k < 8; ++k)
                length = (length << 8) | header_[2 + static_cast<std::size_t>(k)];
        }
        const bool masked = (header_[1] & 0x80) != 0;
        const bool fin = (first & 0x80) != 0;
        const bool reserved = (first & 0x70) != 0;
        const bool control = (static_cast<std::uint8_t>(opcode) & 0x08) != 0;
        const bool known = opcode == Opcode::Continuation || opcode == Opcode::Text ||
                           opcode == Opcode::Binary || opcode == Opcode::Close ||
                           opcode == Opcode::Ping || opcode == Opcode::Pong;
        headerSize_ = 0;
        // A server never masks; control frames are whole and short.
        if (masked || reserved || !known || (length >> 63) != 0 ||
            (control && (!fin || length > 125))) {
            r.invalid = true;
            r.consumed = i;
            return r;
        }
        remaining_ = length;
        inControl_ = control;
        if (control) {
            controlOpcode_ = opcode;
            control_.clear();
            if (length == 0) {
                inControl_ = false;
                if (opcode != Opcode::Pong) {
                    r.event = opcode == Opcode::Ping ? Event::Ping : Event::Close;
                    r.consumed = i;
                    return r;
                }
            }
        }
    }
    r.consumed = i;
    return r;
}

}  // namespace clash::codec::ws
