// A VMess tunnel as a ProxyStream over the stream to the server (TCP, TLS, a transport): the
// request header goes out when it is made, the response header is checked in front of the
// first bytes read, and the body travels in sealed chunks both ways. A UDP tunnel carries one
// datagram per chunk.
#pragma once

#include "codec/vmess.h"
#include "protocol/chunked_input.h"
#include "protocol/transport.h"

namespace clash::protocol {

class VmessStream final : public ProxyStream {
public:
    // `aead`: the request was sealed in the AEAD form (the response comes in that form too).
    VmessStream(std::unique_ptr<ProxyStream> lower, const codec::vmess::Request& request,
                bool aead);

    asio::awaitable<std::size_t> readSome(asio::mutable_buffer buffer, error_code& ec) override;
    asio::awaitable<void> writeAll(asio::const_buffer buffer, error_code& ec) override;
    // Sends the empty chunk that ends the request body; the response may still come.
    asio::awaitable<void> shutdownWrite(error_code& ec) override;
    void close() override;
    asio::awaitable<void> waitReadable(error_code& ec) override;
    bool awaitingAnswer() const override { return !answered_; }

    // UDP: one datagram per chunk (the destination is the request's).
    asio::awaitable<void> writeDatagram(asio::const_buffer payload, error_code& ec);
    asio::awaitable<std::size_t> readDatagram(asio::mutable_buffer buffer, error_code& ec);

    // Plaintext sealed per write, in chunks.
    static constexpr std::size_t kWriteChunks = 4;
    static constexpr std::size_t kMaxDatagram = 0xFFFF - 16 - 64;

private:
    asio::awaitable<std::size_t> read(asio::mutable_buffer buffer, bool oneChunk, error_code& ec);
    asio::awaitable<void> readResponseHeader(error_code& ec);
    asio::awaitable<void> writeSealed(std::size_t n, error_code& ec);

    std::unique_ptr<ProxyStream> lower_;
    codec::vmess::ChunkWriter writer_;
    codec::vmess::ChunkReader reader_;
    codec::vmess::ResponseReader response_;
    bool answered_ = false;
    ChunkedInput input_;
    std::vector<std::uint8_t> writeBuf_;
};

}  // namespace clash::protocol
