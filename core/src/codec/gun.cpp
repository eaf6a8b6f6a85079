/*
 * Frames upload bytes as gRPC messages and strips that framing from the download. writeHeader
 * produces just the bytes that go before a payload. Reader::process is a state machine fed with
 * arbitrary slices of the stream: Prefix collects the five-byte gRPC header, Field reads a tag and
 * its varint, and Bytes or Skip runs through the value. Its position lives in members, so a slice
 * may end anywhere, and messageLeft_ decides whether a finished field leads to another field or to
 * the next prefix.
 */
#include "codec/gun.h"

#include <algorithm>
#include <cstring>

namespace clash::codec::gun {

namespace {

std::size_t varintSize(std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

}  // namespace

// The gRPC length covers the tag, the varint and the payload. For size 300 the varint is AC 02,
// message is 1 + 2 + 300 = 303, and the header is 00 00 00 01 2F 0A AC 02, so 8 is returned. out
// needs room for kMaxHeaderSize bytes.
std::size_t writeHeader(std::uint8_t* out, std::uint32_t size) {
    const std::uint64_t message = 1 + varintSize(size) + size;
    out[0] = 0;  // not compressed
    for (int i = 0; i < 4; ++i)
        out[1 + i] = static_cast<std::uint8_t>(message >> (24 - 8 * i));
    out[5] = 0x0A;  // field 1, length-delimited
    std::size_t at = 6;
    std::uint64_t v = size;
    while (v >= 0x80) {
        out[at++] = static_cast<std::uint8_t>(v | 0x80);
        v >>= 7;
    }
    out[at++] = static_cast<std::uint8_t>(v);
    return at;
}

Reader::Result Reader::process(std::uint8_t* buf, std::size_t n) {
    Result r;
    std::size_t i = 0;
    while (i < n) {
        switch (stage_) {
            case Stage::Prefix: {
                prefix_[have_++] = buf[i++];
                if (have_ < prefix_.size())
                    break;
                have_ = 0;
                if (prefix_[0] != 0) {  // compression was never negotiated
                    r.invalid = true;
                    return r;
                }
                messageLeft_ = (std::uint64_t{prefix_[1]} << 24) |
                               (std::uint64_t{prefix_[2]} << 16) |
                               (std::uint64_t{prefix_[3]} << 8) | prefix_[4];
                if (messageLeft_ > 0) {
                    stage_ = Stage::Field;
                    haveTag_ = false;
                }
                break;
            }
            case Stage::Field: {
                // A field's tag, then (length-delimited or not) its length or value as a varint.
                const std::uint8_t b = buf[i++];
                --messageLeft_;
                if (!haveTag_) {
                    tag_ = b;
                    haveTag_ = true;
                    varint_ = 0;
                    shift_ = 0;
                    // Tags of one byte cover fields 1 to 15; Hunk has only field 1.
                    const int wire = tag_ & 7;
                    // The other wire types carry no length to skip by, so the stream could not be
                    // followed past them.
                    if ((tag_ & 0x80) || (wire != 0 && wire != 2 && wire != 1 && wire != 5)) {
                        r.invalid = true;
                        return r;
                    }
                    if (wire == 1 || wire == 5) {
                        fieldLeft_ = wire == 1 ? 8 : 4;
                        stage_ = Stage::Skip;
                    }
                } else {
                    varint_ |= std::uint64_t{b & 0x7Fu} << shift_;
                    shift_ += 7;
                    // Seven bits per byte, lowest first: AC 02 gives 0x2C + (2 << 7) = 300. A
                    // sixth byte that still continues is refused, which keeps the shift below 64.
                    if (b & 0x80) {
                        if (shift_ > 35) {
                            r.invalid = true;
                            return r;
                        }
                    } else if ((tag_ & 7) == 0) {
                        stage_ = Stage::Field;  // a varint field: skipped
                        haveTag_ = false;
                    } else {
                        fieldLeft_ = varint_;
                        stage_ = tag_ == 0x0A ? Stage::Bytes : Stage::Skip;
                    }
                }
                if (stage_ == Stage::Field && !haveTag_ && messageLeft_ == 0)
                    stage_ = Stage::Prefix;
                else if (stage_ == Stage::Field && messageLeft_ == 0) {
                    r.invalid = true;  // the message ends inside a field
                    return r;
                }
                // A value longer than its message would make messageLeft_ wrap below zero in the
                // subtraction further down.
                if ((stage_ == Stage::Bytes || stage_ == Stage::Skip) &&
                    fieldLeft_ > messageLeft_) {
                    r.invalid = true;
                    return r;
                }
                // An empty value is finished here; otherwise a buffer ending at this point would
                // leave atMessageBoundary() false after a complete message.
                if ((stage_ == Stage::Bytes || stage_ == Stage::Skip) && fieldLeft_ == 0) {
                    stage_ = messageLeft_ == 0 ? Stage::Prefix : Stage::Field;
                    haveTag_ = false;
                }
                break;
            }
            case Stage::Bytes:
            case Stage::Skip: {
                const std::size_t take =
                    static_cast<std::size_t>(std::min<std::uint64_t>(fieldLeft_, n - i));
                if (stage_ == Stage::Bytes) {
                    // Kept bytes slide down over headers already read; source and destination may
                    // overlap, hence memmove.
                    if (r.data != i)
                        std::memmove(buf + r.data, buf + i, take);
                    r.data += take;
                }
                i += take;
                fieldLeft_ -= take;
                messageLeft_ -= take;
                if (fieldLeft_ == 0) {
                    stage_ = messageLeft_ == 0 ? Stage::Prefix : Stage::Field;
                    haveTag_ = false;
                }
                break;
            }
        }
    }
    return r;
}

}  // namespace clash::codec::gun
