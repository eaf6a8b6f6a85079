#include "protocol/vmess_stream.h"

#include <algorithm>

namespace clash::protocol {

namespace vm = codec::vmess;

namespace {

struct VmessSteps {
    vm::ChunkReader& r;
    std::size_t needed() const { return r.needed(); }
    bool atPayload() const { return r.stage() == vm::ChunkReader::Stage::Payload; }
    std::size_t payloadSize() const { return r.payloadSize(); }
    ChunkStep step(const std::uint8_t* in, std::uint8_t* out) {
        switch (r.step(in, out)) {
            case vm::ChunkReader::Result::Ok:
                return ChunkStep::Ok;
            case vm::ChunkReader::Result::End:
                return ChunkStep::End;
            case vm::ChunkReader::Result::Corrupt:
                break;
        }
        return ChunkStep::Corrupt;
    }
};

}  // namespace

VmessStream::VmessStream(std::unique_ptr<ProxyStream> lower, const vm::Request& request, bool aead)
    : lower_(std::move(lower)),
      writer_(request.security, request.bodyKey, request.bodyIv, request.options),
      reader_(request.security, vm::responseKeys(request, aead).key,
              vm::responseKeys(request, aead).iv, request.options),
      response_(request, aead) {}

asio::awaitable<void> VmessStream::readResponseHeader(error_code& ec) {
    for (;;) {
        std::size_t consumed = 0;
        const auto status = response_.feed(input_.pending(), consumed);
        input_.consume(consumed);
        if (status == codec::ParseStatus::Done) {
            answered_ = true;
            co_return;
        }
        if (status == codec::ParseStatus::Invalid) {
            ec = ProtocolError::BadReply;
            co_return;
        }
        co_await input_.fill(*lower_, 1, ec);
        if (ec == asio::error::eof)
            ec = ProtocolError::NoResponse;
        if (ec)
            co_return;
    }
}

asio::awaitable<std::size_t> VmessStream::read(asio::mutable_buffer buffer, bool oneChunk,
                                               error_code& ec) {
    ec = {};
    if (!answered_) {
        co_await readResponseHeader(ec);
        if (ec)
            co_return 0;
    }
    VmessSteps steps{reader_};
    co_return co_await input_.read(*lower_, steps, buffer, ec, oneChunk);
}

asio::awaitable<std::size_t> VmessStream::readSome(asio::mutable_buffer buffer, error_code& ec) {
    co_return co_await read(buffer, false, ec);
}

asio::awaitable<std::size_t> VmessStream::readDatagram(asio::mutable_buffer buffer,
                                                       error_code& ec) {
    co_return co_await read(buffer, true, ec);
}

asio::awaitable<void> VmessStream::writeSealed(std::size_t n, error_code& ec) {
    co_await lower_->writeAll(asio::buffer(writeBuf_.data(), n), ec);
}

asio::awaitable<void> VmessStream::writeAll(asio::const_buffer buffer, error_code& ec) {
    ec = {};
    constexpr std::size_t kPlainPerWrite = kWriteChunks * vm::kMaxChunkPayload;
    if (writeBuf_.empty())
        writeBuf_.resize(writer_.maxSealedSize(kPlainPerWrite));
    const auto* in = static_cast<const std::uint8_t*>(buffer.data());
    std::size_t left = buffer.size();
    while (left > 0) {
        const std::size_t take = std::min(left, kPlainPerWrite);
        co_await writeSealed(writer_.seal(in, take, writeBuf_.data()), ec);
        if (ec)
            co_return;
        in += take;
        left -= take;
    }
}

asio::awaitable<void> VmessStream::writeDatagram(asio::const_buffer payload, error_code& ec) {
    ec = {};
    if (payload.size() > kMaxDatagram || payload.size() == 0) {
        // An empty chunk would end the tunnel; an empty datagram carries nothing anyway.
        if (payload.size() > kMaxDatagram)
            ec = ProtocolError::PacketTooLarge;
        co_return;
    }
    if (writeBuf_.size() < writer_.maxSealedSize(payload.size()))
        writeBuf_.resize(writer_.maxSealedSize(std::max(payload.size(), vm::kMaxChunkPayload)));
    const std::size_t n = writer_.sealChunk(static_cast<const std::uint8_t*>(payload.data()),
                                            payload.size(), writeBuf_.data());
    co_await writeSealed(n, ec);
}

asio::awaitable<void> VmessStream::shutdownWrite(error_code& ec) {
    ec = {};
    if (writeBuf_.size() < writer_.maxSealedSize(0))
        writeBuf_.resize(writer_.maxSealedSize(0));
    co_await writeSealed(writer_.sealEnd(writeBuf_.data()), ec);
}

void VmessStream::close() {
    lower_->close();
}

asio::awaitable<void> VmessStream::waitReadable(error_code& ec) {
    ec = {};
    if (input_.holdsData())
        co_return;
    co_await lower_->waitReadable(ec);
}

}  // namespace clash::protocol
