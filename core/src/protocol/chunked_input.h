// The receiving side of a chunked, encrypted tunnel (Shadowsocks, VMess): ciphertext is read in
// large pieces below, and each chunk is decrypted straight into the caller's buffer when it fits,
// or in place and handed out in pieces when it does not. Datagrams framed in a stream (Trojan,
// VLESS) are read from the same buffer with pending(), consume() and fill(). The decryptor is a
// step machine:
//   std::size_t needed() const;       bytes the next step consumes
//   bool atPayload() const;           whether that step yields plaintext
//   std::size_t payloadSize() const;  how much, when it does
//   ChunkStep step(const std::uint8_t* in, std::uint8_t* out);
#pragma once

#include "outbound/outbound.h"
#include "protocol/protocol_error.h"
#include "tunnel/buffer_pool.h"

#include <cstring>
#include <span>
#include <vector>

namespace clash::protocol {

enum class ChunkStep { Ok, Corrupt, End };

class ChunkedInput {
public:
    // Bytes read per receive call; also the largest chunk a step, or a framed datagram, may need
    // (Trojan's: an address of up to 259 bytes, 4 more and 64 KiB).
    static constexpr std::size_t kBufferSize = 66 * 1024;

    // Received bytes not yet decoded (a header in front of the chunks is read from here).
    std::span<const std::uint8_t> pending() const { return {data() + pos_, end_ - pos_}; }
    void consume(std::size_t n) {
        pos_ += n;
        releaseIfDrained();
    }
    bool holdsData() const { return plainPos_ < plainEnd_ || pos_ < end_; }

    // Reads behind what is pending, keeping room for `need` contiguous bytes from pos_.
    asio::awaitable<std::size_t> fill(ProxyStream& lower, std::size_t need, error_code& ec) {
        buf_.acquire();
        if (pos_ == end_) {
            pos_ = end_ = 0;
        } else if (kBufferSize - pos_ < need) {
            std::memmove(data(), data() + pos_, end_ - pos_);
            end_ -= pos_;
            pos_ = 0;
        }
        // A plain socket below gives what it holds without a suspension (TcpStream).
        const std::size_t n =
            co_await lower.readSome(asio::buffer(data() + end_, kBufferSize - end_), ec);
        end_ += n;
        releaseIfDrained();
        co_return n;
    }

    // Plaintext into `buffer`: at least one byte, or 0 with `ec` (eof at the sender's end, Corrupt
    // for an unauthentic chunk or a stream cut inside one). `oneChunk`: a single chunk's
    // plaintext, cut to the buffer (a datagram); otherwise as many chunks as fit.
    template <class Decryptor>
    asio::awaitable<std::size_t> read(ProxyStream& lower, Decryptor& d, asio::mutable_buffer buffer,
                                      error_code& ec, bool oneChunk = false) {
        ec = {};
        if (buffer.size() == 0)
            co_return 0;
        if (plainPos_ < plainEnd_) {
            const std::size_t n = takePlain(buffer);
            releaseIfDrained();
            co_return n;
        }
        if (ended_) {
            ec = asio::error::eof;
            co_return 0;
        }
        auto* out = static_cast<std::uint8_t*>(buffer.data());
        std::size_t produced = 0;
        for (;;) {
            const std::size_t need = d.needed();
            if (end_ - pos_ < need) {
                if (produced > 0) {
                    releaseIfDrained();
                    co_return produced;
                }
                co_await fill(lower, need, ec);
                if (ec) {
                    // An end in the middle of a chunk is a broken stream, not a clean end.
                    if (ec == asio::error::eof && (pos_ != end_ || d.atPayload()))
                        ec = ProtocolError::Corrupt;
                    co_return 0;
                }
                continue;
            }
            std::uint8_t* in = data() + pos_;
            if (!d.atPayload()) {
                const ChunkStep s = d.step(in, nullptr);
                if (s == ChunkStep::End) {
                    ended_ = true;
                    pos_ = end_;  // nothing after the end counts
                    releaseIfDrained();
                    if (produced > 0)
                        co_return produced;
                    ec = asio::error::eof;
                    co_return 0;
                }
                if (s != ChunkStep::Ok) {
                    ec = ProtocolError::Corrupt;
                    co_return 0;
                }
                pos_ += need;
                continue;
            }
            const std::size_t size = d.payloadSize();
            if (buffer.size() - produced >= size) {
                if (d.step(in, out + produced) != ChunkStep::Ok) {
                    ec = ProtocolError::Corrupt;
                    co_return 0;
                }
                produced += size;
                pos_ += need;
                if (oneChunk) {
                    releaseIfDrained();
                    co_return produced;
                }
                continue;
            }
            if (produced > 0) {
                releaseIfDrained();
                co_return produced;
            }
            // The caller's buffer is smaller than the chunk: decrypt in place, hand out in pieces.
            if (d.step(in, in) != ChunkStep::Ok) {
                ec = ProtocolError::Corrupt;
                co_return 0;
            }
            plainPos_ = pos_;
            plainEnd_ = oneChunk ? pos_ : pos_ + size;  // a datagram's rest is dropped
            pos_ += need;
            if (oneChunk) {
                std::memcpy(out, in, buffer.size());
                releaseIfDrained();
                co_return buffer.size();
            }
            co_return takePlain(buffer);
        }
    }

private:
    std::size_t takePlain(asio::mutable_buffer buffer) {
        const std::size_t n = std::min(buffer.size(), plainEnd_ - plainPos_);
        std::memcpy(buffer.data(), data() + plainPos_, n);
        plainPos_ += n;
        return n;
    }
    std::uint8_t* data() const { return reinterpret_cast<std::uint8_t*>(buf_.data()); }
    // An idle tunnel holds no buffer: it goes back to the thread's spares once decoded.
    void releaseIfDrained() {
        if (pos_ == end_ && plainPos_ == plainEnd_) {
            buf_.release();
            pos_ = end_ = plainPos_ = plainEnd_ = 0;
        }
    }

    mutable PooledBuffer<kBufferSize> buf_;  // ciphertext [pos_, end_)
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    std::size_t plainPos_ = 0;  // plaintext decrypted in place, [plainPos_, plainEnd_)
    std::size_t plainEnd_ = 0;
    bool ended_ = false;
};

}  // namespace clash::protocol
