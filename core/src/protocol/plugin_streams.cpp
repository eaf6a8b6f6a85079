#include "protocol/plugin_streams.h"

#include "protocol/protocol_error.h"

#include "codec/random.h"

#include <chrono>

namespace clash::protocol {

namespace {

template <class Result>
bool sessionEnded(const Result& r) {
    if constexpr (requires { r.ended; })
        return r.ended;
    else
        return false;
}

}  // namespace

asio::awaitable<void> FramedStream::writeAll(asio::const_buffer buffer, error_code& ec) {
    ec = {};
    out_.clear();
    frame(out_, {static_cast<const std::uint8_t*>(buffer.data()), buffer.size()}, !wrote_);
    wrote_ = true;
    co_await lower_->writeAll(asio::buffer(out_), ec);
    if (out_.capacity() > 256 * 1024)
        out_ = {};
}

asio::awaitable<void> FramedStream::shutdownWrite(error_code& ec) {
    ec = {};
    co_return;
}

void FramedStream::close() {
    lower_->close();
}

asio::awaitable<void> FramedStream::waitReadable(error_code& ec) {
    ec = {};
    if (ended_)
        co_return;
    co_await lower_->waitReadable(ec);
}

template <class Reader>
asio::awaitable<std::size_t> FramedStream::readFramed(Reader& reader, asio::mutable_buffer buffer,
                                                      error_code& ec) {
    ec = {};
    if (buffer.size() == 0)
        co_return 0;
    auto* buf = static_cast<std::uint8_t*>(buffer.data());
    for (;;) {
        if (ended_) {
            ec = asio::error::eof;
            co_return 0;
        }
        const std::size_t n = co_await lower_->readSome(buffer, ec);
        if (ec) {
            if (ec == asio::error::eof && !reader.atBoundary())
                ec = ProtocolError::BadReply;  // cut inside a frame
            co_return 0;
        }
        const auto r = reader.process(buf, n);
        if (r.invalid) {
            ec = ProtocolError::BadReply;
            co_return 0;
        }
        ended_ = sessionEnded(r);
        if (r.data > 0)
            co_return r.data;
    }
}

namespace {

// The readers' boundary checks under the one name readFramed asks for.
struct TlsBoundary {
    codec::obfs::TlsReader& r;
    auto process(std::uint8_t* b, std::size_t n) { return r.process(b, n); }
    bool atBoundary() const { return r.atRecordBoundary(); }
};
struct MuxBoundary {
    codec::mux::Reader& r;
    auto process(std::uint8_t* b, std::size_t n) { return r.process(b, n); }
    bool atBoundary() const { return r.atFrameBoundary(); }
};

}  // namespace

void ObfsTlsStream::frame(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> data,
                          bool first) {
    if (first) {
        codec::obfs::HelloRandom random;
        random.time =
            static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
        codec::randomBytes(random.random);
        codec::randomBytes(random.sessionId);
        out = codec::obfs::tlsClientHello(host_, data, random);
        data = data.subspan(std::min(data.size(), codec::obfs::kMaxHelloData));
    }
    codec::obfs::appendTlsRecords(out, data);
}

asio::awaitable<std::size_t> ObfsTlsStream::readSome(asio::mutable_buffer buffer, error_code& ec) {
    TlsBoundary reader{reader_};
    co_return co_await readFramed(reader, buffer, ec);
}

void MuxStream::frame(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> data,
                      bool first) {
    if (first) {
        codec::mux::appendNew(out, data);
        data = data.subspan(std::min(data.size(), codec::mux::kMaxFrameData));
    }
    codec::mux::appendKeep(out, data);
}

asio::awaitable<std::size_t> MuxStream::readSome(asio::mutable_buffer buffer, error_code& ec) {
    MuxBoundary reader{reader_};
    co_return co_await readFramed(reader, buffer, ec);
}

}  // namespace clash::protocol
