// The gRPC stream the grpc transport carries ("gun"): each write is one length-prefixed gRPC
// message holding a protobuf Hunk, whose single field 1 is the bytes. The reader takes messages
// apart in place, moving the bytes together at the front of the buffer. Pure byte work; no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace clash::codec::gun {

// gRPC prefix (flag, length) + field tag + varint length.
inline constexpr std::size_t kMaxHeaderSize = 5 + 1 + 5;

// Writes the header of a message carrying `size` bytes; returns its size.
std::size_t writeHeader(std::uint8_t* out, std::uint32_t size);

class Reader {
public:
    struct Result {
        std::size_t data = 0;  // bytes now at the front of the buffer
        bool invalid = false;  // compressed, or not a Hunk
    };
    Result process(std::uint8_t* buf, std::size_t n);
    bool atMessageBoundary() const { return stage_ == Stage::Prefix && have_ == 0; }

private:
    enum class Stage { Prefix, Field, Bytes, Skip };
    Stage stage_ = Stage::Prefix;
    std::array<std::uint8_t, 5> prefix_{};
    std::size_t have_ = 0;           // bytes of the prefix or of a varint read so far
    std::uint64_t messageLeft_ = 0;  // bytes of the current message still to come
    std::uint64_t fieldLeft_ = 0;    // bytes of the current field's value still to come
    std::uint64_t varint_ = 0;
    int shift_ = 0;
    std::uint8_t tag_ = 0;
    bool haveTag_ = false;
};

}  // namespace clash::codec::gun
