#include "protocol/h2_stream.h"

#include "protocol/protocol_error.h"
#include "tunnel/buffer_pool.h"

#include "codec/random.h"

#include <algorithm>
#include <cstring>

namespace clash::protocol {

codec::H2Tunnel::Request h2Request(const StreamLayers& layers, const std::string& host) {
    codec::H2Tunnel::Request r;
    r.scheme = layers.tls ? "https" : "http";
    if (layers.network == Network::Grpc) {
        r.method = "POST";
        r.authority = host;
        r.path = "/" + layers.grpc.serviceName + "/Tun";
        r.headers = {{"content-type", "application/grpc"},
                     {"te", "trailers"},
                     {"user-agent", "grpc-c++/1.51"}};
        return r;
    }
    // v2ray's HTTP/2 transport: PUT, one of the configured hosts.
    r.method = "PUT";
    r.path = layers.h2.path.empty() ? "/" : layers.h2.path;
    if (layers.h2.hosts.empty()) {
        r.authority = host;
    } else {
        r.authority = layers.h2.hosts[codec::randomIndex(layers.h2.hosts.size())];
    }
    return r;
}

H2Stream::H2Stream(std::unique_ptr<ProxyStream> lower, const codec::H2Tunnel::Request& request,
                   bool grpc)
    : lower_(std::move(lower)), tunnel_(request), grpc_(grpc) {}

asio::awaitable<void> H2Stream::start(error_code& ec) {
    co_await flush(ec);
}

asio::awaitable<void> H2Stream::flush(error_code& ec) {
    co_await writer_.flush(
        *lower_, [this](std::vector<std::uint8_t>& buffer) { return tunnel_.takeOutput(buffer); },
        ec);
}

asio::awaitable<void> H2Stream::pump(error_code& ec) {
    ec = {};
    if (readError_) {
        ec = readError_;
        co_return;
    }
    if (reading_) {
        co_await progress_.wait();
        ec = readError_;
        co_return;
    }
    reading_ = true;
    RelayBuffer buf;
    buf.acquire();
    const std::size_t n =
        co_await lower_->readSome(asio::buffer(buf.data(), RelayBuffer::kSize), ec);
    if (n > 0 && !tunnel_.receive({reinterpret_cast<const std::uint8_t*>(buf.data()), n}))
        ec = ProtocolError::BadReply;
    reading_ = false;
    if (ec)
        readError_ = ec;
    progress_.notify();
    if (!ec) {
        error_code ignored;       // settings and ping acknowledgements; a failed write shows on
        co_await flush(ignored);  // the next writeAll
    }
}

error_code H2Stream::responseError() const {
    if (tunnel_.failed())
        return ProtocolError::BadReply;
    if (tunnel_.status() != 0 && tunnel_.status() != 200)
        return ProtocolError::Refused;  // a wrong path or service, or not this kind of server
    if (grpc_ && tunnel_.responseEnded() && !tunnel_.field("grpc-status").empty() &&
        tunnel_.field("grpc-status") != "0")
        return ProtocolError::Refused;
    return {};
}

asio::awaitable<std::size_t> H2Stream::readSome(asio::mutable_buffer buffer, error_code& ec) {
    ec = {};
    if (buffer.size() == 0)
        co_return 0;
    auto* out = static_cast<std::uint8_t*>(buffer.data());
    for (;;) {
        if (tunnel_.available() > 0) {
            const std::size_t n = tunnel_.take(out, buffer.size());
            if (!grpc_) {
                co_await flush(ec);  // window updates
                co_return n;
            }
            const auto r = gun_.process(out, n);
            if (r.invalid) {
                ec = ProtocolError::BadReply;
                co_return 0;
            }
            co_await flush(ec);
            if (r.data > 0)
                co_return r.data;
            continue;
        }
        if (const error_code e = responseError()) {
            ec = e;
            co_return 0;
        }
        if (tunnel_.responseEnded()) {
            ec = grpc_ && !gun_.atMessageBoundary() ? error_code(ProtocolError::BadReply)
                                                    : error_code(asio::error::eof);
            co_return 0;
        }
        co_await pump(ec);
        if (ec) {
            if (ec == asio::error::eof && tunnel_.status() == 0)
                ec = ProtocolError::NoResponse;
            co_return 0;
        }
    }
}

asio::awaitable<void> H2Stream::writeAll(asio::const_buffer buffer, error_code& ec) {
    ec = {};
    const auto* in = static_cast<const std::uint8_t*>(buffer.data());
    std::size_t left = buffer.size();
    while (left > 0) {
        const std::size_t take = std::min(left, kMaxMessage);
        if (grpc_) {
            std::uint8_t header[codec::gun::kMaxHeaderSize];
            const std::size_t h = codec::gun::writeHeader(header, static_cast<std::uint32_t>(take));
            tunnel_.send({header, h});
        }
        tunnel_.send({in, take});
        in += take;
        left -= take;
        // Until the server's window has taken all of it: the reader (or we) read its updates.
        for (;;) {
            co_await flush(ec);
            if (ec)
                co_return;
            if (tunnel_.unsent() == 0)
                break;
            if (const error_code e = responseError()) {
                ec = e;
                co_return;
            }
            co_await pump(ec);
            if (ec)
                co_return;
        }
    }
}

asio::awaitable<void> H2Stream::shutdownWrite(error_code& ec) {
    tunnel_.endRequest();
    co_await flush(ec);
}

void H2Stream::close() {
    lower_->close();
}

asio::awaitable<void> H2Stream::waitReadable(error_code& ec) {
    ec = {};
    if (tunnel_.available() > 0 || tunnel_.responseEnded() || tunnel_.failed() || reading_)
        co_return;
    co_await lower_->waitReadable(ec);
}

}  // namespace clash::protocol
