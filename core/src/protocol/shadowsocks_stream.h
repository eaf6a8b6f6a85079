// A Shadowsocks AEAD TCP tunnel as a ProxyStream. Reads decrypt straight into the caller's
// buffer when a whole chunk fits; writes seal into one reused buffer: no allocation per chunk.
#pragma once

#include "codec/shadowsocks.h"
#include "protocol/transport.h"

namespace clash::protocol {

class ShadowsocksStream final : public ProxyStream {
public:
    ShadowsocksStream(tcp::socket socket, codec::SsCipher cipher,
                      std::span<const std::uint8_t> masterKey);

    asio::awaitable<std::size_t> readSome(asio::mutable_buffer buffer, error_code& ec) override;
    asio::awaitable<void> writeAll(asio::const_buffer buffer, error_code& ec) override;
    asio::awaitable<void> shutdownWrite(error_code& ec) override;
    void close() override;

    // Ciphertext read per receive call and plaintext sealed per send call.
    static constexpr std::size_t kReadBufferSize = 64 * 1024;
    static constexpr std::size_t kWriteChunks = 4;

private:
    std::size_t takePlain(asio::mutable_buffer buffer);

    tcp::socket socket_;
    codec::SsStreamEncryptor encryptor_;
    codec::SsStreamDecryptor decryptor_;
    bool saltSent_ = false;
    std::vector<std::uint8_t> readBuf_;  // ciphertext [readPos_, readEnd_)
    std::size_t readPos_ = 0;
    std::size_t readEnd_ = 0;
    std::size_t plainPos_ = 0;  // plaintext decrypted in place, [plainPos_, plainEnd_)
    std::size_t plainEnd_ = 0;
    std::vector<std::uint8_t> writeBuf_;
};

}  // namespace clash::protocol
