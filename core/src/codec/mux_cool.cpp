#include "codec/mux_cool.h"

#include "codec/big_endian.h"

#include <algorithm>
#include <cstring>

namespace clash::codec::mux {

namespace {

constexpr std::uint8_t kStatusNew = 0x01;
constexpr std::uint8_t kStatusKeep = 0x02;
constexpr std::uint8_t kStatusEnd = 0x03;
constexpr std::uint8_t kStatusKeepAlive = 0x04;
constexpr std::uint8_t kOptionData = 0x01;

void appendFrame(std::vector<std::uint8_t>& out, std::uint8_t status,
                 std::span<const std::uint8_t> data, bool withTarget) {
    const std::size_t metaAt = out.size();
    appendBe16(out, 0);
    appendBe16(out, 1);  // session id
    out.push_back(status);
    out.push_back(data.empty() ? 0 : kOptionData);
    if (withTarget) {
        out.push_back(0x01);  // TCP
        appendBe16(out, 0);   // port
        out.push_back(0x01);  // IPv4
        out.insert(out.end(), {127, 0, 0, 1});
    }
    const std::size_t meta = out.size() - metaAt - 2;
    out[metaAt] = static_cast<std::uint8_t>(meta >> 8);
    out[metaAt + 1] = static_cast<std::uint8_t>(meta & 0xFF);
    if (!data.empty()) {
        appendBe16(out, data.size());
        out.insert(out.end(), data.begin(), data.end());
    }
}

}  // namespace

void appendNew(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> data) {
    appendFrame(out, kStatusNew, data.first(std::min(data.size(), kMaxFrameData)), true);
}

void appendKeep(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        const std::size_t take = std::min(data.size(), kMaxFrameData);
        appendFrame(out, kStatusKeep, data.first(take), false);
        data = data.subspan(take);
    }
}

void appendEnd(std::vector<std::uint8_t>& out) {
    appendFrame(out, kStatusEnd, {}, false);
}

Reader::Result Reader::process(std::uint8_t* buf, std::size_t n) {
    Result r;
    std::size_t i = 0;
    while (i < n) {
        if (stage_ == Stage::Data) {
            const std::size_t take = std::min(remaining_, n - i);
            if (ours_) {
                if (r.data != i)
                    std::memmove(buf + r.data, buf + i, take);
                r.data += take;
            }
            i += take;
            remaining_ -= take;
            if (remaining_ == 0) {
                stage_ = Stage::MetaLength;
                need_ = 2;
                if (end_) {
                    r.ended = true;
                    return r;
                }
            }
            continue;
        }
        meta_[have_++] = buf[i++];
        if (have_ < need_)
            continue;
        have_ = 0;
        switch (stage_) {
            case Stage::MetaLength:
                need_ = (std::size_t{meta_[0]} << 8) | meta_[1];
                if (need_ < 4 || need_ > meta_.size()) {
                    r.invalid = true;
                    return r;
                }
                stage_ = Stage::Meta;
                break;
            case Stage::Meta: {
                const std::uint16_t session =
                    static_cast<std::uint16_t>((meta_[0] << 8) | meta_[1]);
                const std::uint8_t status = meta_[2];
                const std::uint8_t option = meta_[3];
                if (status != kStatusNew && status != kStatusKeep && status != kStatusEnd &&
                    status != kStatusKeepAlive) {
                    r.invalid = true;
                    return r;
                }
                ours_ = session == 1 && status != kStatusKeepAlive;
                end_ = ours_ && status == kStatusEnd;
                if (option & kOptionData) {
                    stage_ = Stage::DataLength;
                    need_ = 2;
                } else {
                    stage_ = Stage::MetaLength;
                    need_ = 2;
                    if (end_) {
                        r.ended = true;
                        return r;
                    }
                }
                break;
            }
            case Stage::DataLength:
                remaining_ = (std::size_t{meta_[0]} << 8) | meta_[1];
                stage_ = Stage::Data;
                if (remaining_ == 0) {
                    stage_ = Stage::MetaLength;
                    if (end_) {
                        r.ended = true;
                        return r;
                    }
                }
                need_ = 2;
                break;
            case Stage::Data:
                break;
        }
    }
    return r;
}

}  // namespace clash::codec::mux
