/*
 * Turns a lower stream into an encrypted Shadowsocks one: written plaintext is sealed in batches
 * behind a single salt, and received bytes are decrypted on their way to the caller. Each
 * direction keeps its own cipher state, so reads and writes share only the lower stream, which
 * this object owns.
 */
#include "protocol/shadowsocks_stream.h"

#include "protocol/protocol_error.h"

#include <algorithm>
#include <cstring>

namespace clash::protocol {

using codec::SsStreamDecryptor;

ShadowsocksStream::ShadowsocksStream(std::unique_ptr<ProxyStream> lower, codec::SsCipher cipher,
                                     std::span<const std::uint8_t> masterKey)
    : lower_(std::move(lower)), encryptor_(cipher, masterKey), decryptor_(cipher, masterKey) {}

namespace {

// The salt, then lengths and payloads, as ChunkedInput drives them.
struct SsSteps {
    // A reference, since readSome builds a new SsSteps per call while the decryption stage must
    // carry over between reads.
    SsStreamDecryptor& d;
    std::size_t needed() const { return d.needed(); }
    bool atPayload() const { return d.stage() == SsStreamDecryptor::Stage::Payload; }
    std::size_t payloadSize() const { return d.payloadSize(); }
    ChunkStep step(const std::uint8_t* in, std::uint8_t* out) {
        return d.step(in, out) == SsStreamDecryptor::Result::Ok ? ChunkStep::Ok
                                                                : ChunkStep::Corrupt;
    }
};

}  // namespace

asio::awaitable<std::size_t> ShadowsocksStream::readSome(asio::mutable_buffer buffer,
                                                         error_code& ec) {
    SsSteps steps{decryptor_};
    co_return co_await input_.read(*lower_, steps, buffer, ec);
}

asio::awaitable<void> ShadowsocksStream::writeAll(asio::const_buffer buffer, error_code& ec) {
    ec = {};
    constexpr std::size_t kPlainPerWrite = kWriteChunks * codec::kSsMaxPayload;
    // Sized once for the worst case, the largest salt plus four full sealed chunks, so no later
    // batch outgrows it.
    if (writeBuf_.empty())
        writeBuf_.resize(codec::kSsMaxSaltSize +
                         codec::SsStreamEncryptor::sealedSize(kPlainPerWrite));
    const auto* in = static_cast<const std::uint8_t*>(buffer.data());
    std::size_t left = buffer.size();
    while (left > 0) {
        std::size_t at = 0;
        // The salt shares the first lower write with sealed data, so an empty first write sends
        // nothing and leaves it pending.
        if (!saltSent_) {
            const auto salt = encryptor_.salt();
            std::memcpy(writeBuf_.data(), salt.data(), salt.size());
            at = salt.size();
            saltSent_ = true;
        }
        // Ten full chunks, for example, leave as batches of four, four and two.
        const std::size_t take = std::min(left, kPlainPerWrite);
        at += encryptor_.seal(in, take, writeBuf_.data() + at);
        co_await lower_->writeAll(asio::buffer(writeBuf_.data(), at), ec);
        if (ec)
            co_return;
        in += take;
        left -= take;
    }
}

asio::awaitable<void> ShadowsocksStream::shutdownWrite(error_code& ec) {
    co_await lower_->shutdownWrite(ec);
}

void ShadowsocksStream::close() {
    lower_->close();
}

}  // namespace clash::protocol
