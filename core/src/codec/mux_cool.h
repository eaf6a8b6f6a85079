// Mux.Cool, v2ray's multiplexing, as v2ray-plugin's `mux` uses it: one session (id 1) per
// connection to the plugin server, opened with a New frame, data in Keep frames, ended by End.
// The reader takes the server's frames apart in place. Pure byte work; no I/O.
#pragma once

#include "codec/socks5_client.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace clash::codec::mux {

inline constexpr std::size_t kMaxFrameData = 16 * 1024;

// The New frame of session 1 for TCP, with the first bytes (at most kMaxFrameData). The
// plugin's server forwards to its own target, so the frame names 127.0.0.1:0 as the plugin's
// own client does.
void appendNew(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> data);
// Keep frames carrying `data`, kMaxFrameData each.
void appendKeep(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> data);
void appendEnd(std::vector<std::uint8_t>& out);

class Reader {
public:
    struct Result {
        std::size_t data = 0;  // session data now at the front of the buffer
        bool ended = false;    // the server ended the session
        bool invalid = false;
    };
    Result process(std::uint8_t* buf, std::size_t n);
    bool atFrameBoundary() const { return stage_ == Stage::MetaLength && have_ == 0; }

private:
    enum class Stage { MetaLength, Meta, DataLength, Data };
    Stage stage_ = Stage::MetaLength;
    std::array<std::uint8_t, 512> meta_{};
    std::size_t have_ = 0;
    std::size_t need_ = 2;
    std::size_t remaining_ = 0;
    bool ours_ = false;  // the frame belongs to session 1
    bool end_ = false;   // the frame ends the session
};

}  // namespace clash::codec::mux
