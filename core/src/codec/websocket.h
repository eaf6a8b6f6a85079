// The client side of WebSocket (RFC 6455) as a proxy transport uses it: the upgrade request and
// its accept check, frame headers, masking, and a reader that takes the server's frames apart
// in place. Pure byte work; no I/O.
#pragma once

#include "codec/socks5_client.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace clash::codec::ws {

enum class Opcode : std::uint8_t {
    Continuation = 0x0,
    Text = 0x1,
    Binary = 0x2,
    Close = 0x8,
    Ping = 0x9,
    Pong = 0xA,
};

// GET `path` with Upgrade, Connection, Sec-WebSocket-Key/Version, Host and `headers` in order
// (a Host among them replaces `host`).
std::string upgradeRequest(std::string_view host, std::string_view path, std::string_view key,
                           const std::vector<std::pair<std::string, std::string>>& headers);
// The Sec-WebSocket-Accept value a server must answer `key` with.
std::string acceptValue(std::string_view key);

inline constexpr std::size_t kMaxHeaderSize = 14;
// Writes a masked frame's header (FIN set) into `out` (room for kMaxHeaderSize); returns its size.
std::size_t writeHeader(std::uint8_t* out, Opcode opcode, std::uint64_t payloadSize,
                        const std::array<std::uint8_t, 4>& mask);
// XORs `data` with the mask, `offset` bytes into the frame's payload.
void applyMask(std::uint8_t* data, std::size_t n, const std::array<std::uint8_t, 4>& mask,
               std::size_t offset = 0);

// Takes the server's frames apart: the payload of data frames is moved together at the front of
// the buffer it is given (no copy while a read holds only payload); control frames are
// collected whole for the caller to answer.
class FrameReader {
public:
    enum class Event { None, Ping, Close };

    struct Result {
        std::size_t data = 0;       // payload bytes now at the front of the buffer
        std::size_t consumed = 0;   // bytes of the buffer taken
        Event event = Event::None;  // a control frame completed (at `consumed`)
        bool invalid = false;       // not WebSocket as a server sends it
    };

    // Processes `buf` (bytes as received), stopping after a completed control frame so the
    // caller can answer it; call again with the rest.
    Result process(std::uint8_t* buf, std::size_t n);
    // The payload of the last Ping or Close.
    const std::vector<std::uint8_t>& controlPayload() const { return control_; }
    // Between frames: an end of the stream here is clean.
    bool atFrameBoundary() const { return remaining_ == 0 && headerSize_ == 0 && !inControl_; }

private:
    std::array<std::uint8_t, kMaxHeaderSize> header_{};
    std::size_t headerSize_ = 0;
    std::uint64_t remaining_ = 0;  // payload bytes of the current frame still to come
    bool inControl_ = false;
    Opcode controlOpcode_ = Opcode::Ping;
    std::vector<std::uint8_t> control_;
};

}  // namespace clash::codec::ws
