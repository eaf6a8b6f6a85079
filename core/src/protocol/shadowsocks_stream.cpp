/*
 * Carries a byte stream over TCP as a salt followed by encrypted chunks. Reads collect ciphertext
 * in readBuf_ and step the decryptor whenever it has the bytes it needs next, writing plaintext to
 * the caller or leaving it in readBuf_ to be handed out in pieces. Writes seal up to four chunks
 * at a time into writeBuf_, with the salt ahead of the first. Each direction has its own cipher
 * state and buffer, so a read and a write may overlap, but two reads or two writes may not.
 */
#include "protocol/shadowsocks_stream.h"

#include "os/socket_now.h"
#include "protocol/protocol_error.h"

#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstring>

namespace clash::protocol {

using codec::SsStreamDecryptor;

ShadowsocksStream::ShadowsocksStream(tcp::socket socket, codec::SsCipher cipher,
                                     std::span<const std::uint8_t> masterKey)
    : socket_(std::move(socket)), encryptor_(cipher, masterKey), decryptor_(cipher, masterKey) {}

// Hands out the next part of a chunk decrypted in place. With 1000 bytes pending and a buffer of
// 400, three calls return 400, 400 and 200.
std::size_t ShadowsocksStream::takePlain(asio::mutable_buffer buffer) {
    const std::size_t n = std::min(buffer.size(), plainEnd_ - plainPos_);
    std::memcpy(buffer.data(), readBuf_.data() + plainPos_, n);
    plainPos_ += n;
    return n;
}

asio::awaitable<std::size_t> ShadowsocksStream::readSome(asio::mutable_buffer buffer,
                                                         error_code& ec) {
    ec = {};
    if (buffer.size() == 0)
        co_return 0;
    // Pending plaintext lies in readBuf_ just before readPos_. It must be used up before the code
    // below moves or refills the buffer, which would overwrite it.
    if (plainPos_ < plainEnd_)
        co_return takePlain(buffer);
    if (readBuf_.empty())
        readBuf_.resize(kReadBufferSize);

    auto* out = static_cast<std::uint8_t*>(buffer.data());
    std::size_t produced = 0;
    for (;;) {
        const std::size_t need = decryptor_.needed();
        if (readEnd_ - readPos_ < need) {
            // Plaintext already in the caller's buffer is returned now instead of waiting for the
            // next piece to arrive.
            if (produced > 0)
                co_return produced;
            if (readPos_ == readEnd_) {
                readPos_ = readEnd_ = 0;
            } else if (readBuf_.size() - readPos_ < need) {
                // The next piece would run past the end of the buffer, so the unread part moves to
                // the front. With readPos_ at 60000 and 10000 bytes needed, only 5536 are left
                // behind it. When there is room, the copy is skipped.
                std::memmove(readBuf_.data(), readBuf_.data() + readPos_, readEnd_ - readPos_);
                readEnd_ -= readPos_;
                readPos_ = 0;
            }
            // What the socket holds is taken at once; only an empty socket suspends. An
            // operation that completes at once would resume this coroutine through the
            // scheduler, handing the stream to another thread for every read.
            const asio::mutable_buffer space(readBuf_.data() + readEnd_,
                                             readBuf_.size() - readEnd_);
            std::size_t n =
                os::receiveNow(socket_, static_cast<char*>(space.data()), space.size(), ec);
            if (ec == asio::error::would_block)
                n = co_await socket_.async_read_some(space,
                                                     asio::redirect_error(asio::use_awaitable, ec));
            readEnd_ += n;
            if (ec) {
                // An end in the middle of a chunk is a broken stream, not a clean end.
                const bool clean =
                    readPos_ == readEnd_ && decryptor_.stage() != SsStreamDecryptor::Stage::Payload;
                // Two cases are not clean: unread ciphertext is left over, or the buffer is empty
                // but the decryptor still waits for a payload whose size it has already read.
                if (ec == asio::error::eof && !clean)
                    ec = ProtocolError::Corrupt;
                co_return 0;
            }
            continue;
        }
        std::uint8_t* in = readBuf_.data() + readPos_;
        if (decryptor_.stage() == SsStreamDecryptor::Stage::Payload) {
            const std::size_t size = decryptor_.payloadSize();
            // Whole chunks are packed into the caller's buffer while they fit. With 4096 bytes of
            // room and three buffered chunks of 1500, two are decrypted and 3000 returned; the
            // third stays encrypted for the next call.
            if (buffer.size() - produced >= size) {
                if (decryptor_.step(in, out + produced) != SsStreamDecryptor::Result::Ok) {
                    ec = ProtocolError::Corrupt;
                    co_return 0;
                }
                produced += size;
                readPos_ += need;
                continue;
            }
            if (produced > 0)
                co_return produced;
            // The caller's buffer is smaller than the chunk: decrypt in place and hand it out
            // in pieces.
            if (decryptor_.step(in, in) != SsStreamDecryptor::Result::Ok) {
                ec = ProtocolError::Corrupt;
                co_return 0;
            }
            // The step consumes more than the plaintext because an authentication tag follows it.
            // With readPos_ at 100, a size of 1000 and a tag of 16, the plaintext is [100, 1100)
            // and reading goes on at 1116.
            plainPos_ = readPos_;
            plainEnd_ = readPos_ + size;
            readPos_ += need;
            co_return takePlain(buffer);
        }
        // Stages before the payload yield no plaintext, so there is no output pointer; they only
        // prepare the decryptor for the next step.
        if (decryptor_.step(in, nullptr) != SsStreamDecryptor::Result::Ok) {
            ec = ProtocolError::Corrupt;
            co_return 0;
        }
        readPos_ += need;
    }
}

asio::awaitable<void> ShadowsocksStream::writeAll(asio::const_buffer buffer, error_code& ec) {
    ec = {};
    constexpr std::size_t kPlainPerWrite = kWriteChunks * codec::kSsMaxPayload;
    if (writeBuf_.empty())
        writeBuf_.resize(codec::kSsMaxSaltSize +
                         codec::SsStreamEncryptor::sealedSize(kPlainPerWrite));
    const auto* in = static_cast<const std::uint8_t*>(buffer.data());
    std::size_t left = buffer.size();
    while (left > 0) {
        std::size_t at = 0;
        // The salt shares the first send with the first chunks. An empty buffer never enters this
        // loop, so it sends no salt either.
        if (!saltSent_) {
            const auto salt = encryptor_.salt();
            std::memcpy(writeBuf_.data(), salt.data(), salt.size());
            at = salt.size();
            saltSent_ = true;
        }
        const std::size_t take = std::min(left, kPlainPerWrite);
        // Sealing advances the cipher state, so sealed bytes must leave completely and in order.
        // After a failed send the peer may hold part of a chunk, and the stream cannot be written
        // further.
        at += encryptor_.seal(in, take, writeBuf_.data() + at);
        // As with reads: what the socket takes now goes without a suspension.
        const std::size_t sent =
            os::sendNow(socket_, reinterpret_cast<const char*>(writeBuf_.data()), at, ec);
        if (!ec && sent < at)
            co_await asio::async_write(socket_, asio::buffer(writeBuf_.data() + sent, at - sent),
                                       asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            co_return;
        in += take;
        left -= take;
    }
}

// Ends only the sending direction; readSome can still deliver what the server sends.
asio::awaitable<void> ShadowsocksStream::shutdownWrite(error_code& ec) {
    ec = {};
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    co_return;
}

void ShadowsocksStream::close() {
    error_code ignored;
    socket_.close(ignored);
}

}  // namespace clash::protocol
