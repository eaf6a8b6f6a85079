// A Shadowsocks AEAD TCP tunnel as a ProxyStream over a stream to the server (a socket, or a
// plugin's framing). Reads decrypt straight into the caller's buffer when a whole chunk fits;
// writes seal into one reused buffer: no allocation per chunk.
#pragma once

#include "codec/shadowsocks.h"
#include "protocol/chunked_input.h"
#include "protocol/transport.h"

namespace clash::protocol {

class ShadowsocksStream final : public ProxyStream {
public:
    ShadowsocksStream(std::unique_ptr<ProxyStream> lower, codec::SsCipher cipher,
                      std::span<const std::uint8_t> masterKey);

    asio::awaitable<std::size_t> readSome(asio::mutable_buffer buffer, error_code& ec) override;
    asio::awaitable<void> writeAll(asio::const_buffer buffer, error_code& ec) override;
    asio::awaitable<void> shutdownWrite(error_code& ec) override;
    void close() override;

    // Plaintext sealed per send call, in chunks.
    static constexpr std::size_t kWriteChunks = 4;

private:
    std::unique_ptr<ProxyStream> lower_;
    codec::SsStreamEncryptor encryptor_;
    codec::SsStreamDecryptor decryptor_;
    bool saltSent_ = false;
    ChunkedInput input_;
    std::vector<std::uint8_t> writeBuf_;
};

}  // namespace clash::protocol
