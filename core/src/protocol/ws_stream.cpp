#include "protocol/ws_stream.h"

#include "codec/base64.h"
#include "codec/http_connect.h"
#include "protocol/protocol_error.h"

#include <boost/asio/this_coro.hpp>
#include "codec/random.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace clash::protocol {

namespace ws = codec::ws;

namespace {

constexpr std::size_t kMaxResponseHead = 16 * 1024;

// Masks need not be secret here, only unpredictable to the path: a generator seeded from
// OpenSSL's, so a frame costs no call into the system's random source.
std::array<std::uint8_t, 4> nextMask() {
    thread_local std::uint64_t state = [] {
        std::uint64_t seed = 0;
        while (seed == 0)
            seed = (std::uint64_t{codec::randomWord()} << 32) | codec::randomWord();
        return seed;
    }();
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::array<std::uint8_t, 4> m{};
    std::memcpy(m.data(), &state, 4);
    return m;
}

// Reads a response head; returns it, and the bytes after it in `rest`.
asio::awaitable<void> readResponseHead(ProxyStream& stream, codec::HttpResponseHead& head,
                                       std::vector<std::uint8_t>& rest, error_code& ec) {
    std::vector<std::uint8_t> buf;
    std::size_t consumed = 0;
    auto status = codec::HttpResponseHead::Status::NeedMore;
    co_await readUntil(
        stream, buf, kMaxResponseHead,
        [&](const std::vector<std::uint8_t>& b) {
            status = head.feed(b, consumed);
            return status != codec::HttpResponseHead::Status::NeedMore;
        },
        ec);
    if (ec == ProtocolError::BadReply && buf.empty())
        ec = ProtocolError::NoResponse;  // closed before a single byte of an answer
    if (!ec && status != codec::HttpResponseHead::Status::Done)
        ec = ProtocolError::BadReply;
    if (!ec)
        rest.assign(buf.begin() + static_cast<std::ptrdiff_t>(consumed), buf.end());
}

}  // namespace

// ---- WsStream ----

WsStream::WsStream(std::unique_ptr<ProxyStream> lower, std::string host, WsOptions options)
    : lower_(std::move(lower)), host_(std::move(host)), options_(std::move(options)) {}

asio::awaitable<void> WsStream::start(error_code& ec) {
    ec = {};
    if (options_.maxEarlyData > 0)
        co_return;
    co_await upgrade({}, ec);
}

asio::awaitable<void> WsStream::upgrade(std::span<const std::uint8_t> earlyData, error_code& ec) {
    ec = {};
    if (upgraded_)
        co_return;
    if (upgrading_) {
        while (upgrading_)
            co_await upgradeDone_.wait();
        ec = upgradeError_;
        co_return;
    }
    upgrading_ = true;
    std::uint8_t keyBytes[16];
    codec::randomBytes(keyBytes);
    const std::string key = codec::base64(std::span<const std::uint8_t>(keyBytes, 16));
    auto headers = options_.headers;
    if (!earlyData.empty())
        headers.emplace_back(options_.earlyDataHeader, codec::base64Url(earlyData));
    const std::string request = ws::upgradeRequest(host_, options_.path, key, headers);
    {
        HandshakeWatchdog dog(co_await asio::this_coro::executor, *lower_);
        co_await lower_->writeAll(asio::buffer(request), ec);
        codec::HttpResponseHead head;
        if (!ec)
            co_await readResponseHead(*lower_, head, pending_, ec);
        if (!ec && head.statusCode() != 101)
            ec = ProtocolError::Refused;  // a wrong path, or not a WebSocket server
        else if (!ec && head.field("Sec-WebSocket-Accept") != ws::acceptValue(key))
            ec = ProtocolError::BadReply;
        dog.finish(ec);
    }
    upgrading_ = false;
    upgraded_ = !ec;
    upgradeError_ = ec;
    upgradeDone_.notify();
}

asio::awaitable<void> WsStream::sendFrame(ws::Opcode opcode, const std::uint8_t* data,
                                          std::size_t n, error_code& ec) {
    bool built = false;
    co_await writer_.flush(
        *lower_,
        [&](std::vector<std::uint8_t>& buffer) {
            if (built)
                return false;
            built = true;
            const auto mask = nextMask();
            buffer.resize(ws::kMaxHeaderSize + n);
            const std::size_t h = ws::writeHeader(buffer.data(), opcode, n, mask);
            if (n > 0)
                std::memcpy(buffer.data() + h, data, n);
            ws::applyMask(buffer.data() + h, n, mask);
            buffer.resize(h + n);
            return true;
        },
        ec);
}

asio::awaitable<void> WsStream::writeAll(asio::const_buffer buffer, error_code& ec) {
    ec = {};
    const auto* in = static_cast<const std::uint8_t*>(buffer.data());
    std::size_t left = buffer.size();
    if (!upgraded_) {
        // The first bytes ride in the upgrade request when early data is on.
        const std::size_t early = std::min(left, options_.maxEarlyData);
        co_await upgrade({in, early}, ec);
        if (ec)
            co_return;
        in += early;
        left -= early;
    }
    while (left > 0) {
        const std::size_t take = std::min(left, kMaxFramePayload);
        co_await sendFrame(ws::Opcode::Binary, in, take, ec);
        if (ec)
            co_return;
        in += take;
        left -= take;
    }
}

asio::awaitable<std::size_t> WsStream::readSome(asio::mutable_buffer buffer, error_code& ec) {
    ec = {};
    if (!upgraded_) {
        co_await upgrade({}, ec);
        if (ec)
            co_return 0;
    }
    if (buffer.size() == 0)
        co_return 0;
    auto* buf = static_cast<std::uint8_t*>(buffer.data());
    for (;;) {
        if (closed_) {
            ec = asio::error::eof;
            co_return 0;
        }
        std::size_t n = 0;
        if (!pending_.empty()) {
            n = std::min(pending_.size(), buffer.size());
            std::memcpy(buf, pending_.data(), n);
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
        } else {
            n = co_await lower_->readSome(buffer, ec);
            if (ec) {
                if (ec == asio::error::eof && !reader_.atFrameBoundary())
                    ec = ProtocolError::BadReply;  // cut inside a frame
                co_return 0;
            }
        }
        const auto r = reader_.process(buf, n);
        if (r.consumed < n)
            pending_.insert(pending_.begin(), buf + r.consumed, buf + n);
        if (r.invalid) {
            ec = ProtocolError::BadReply;
            co_return 0;
        }
        if (r.event != ws::FrameReader::Event::None) {
            // The answer goes out now; what data the same read held is handed out first.
            std::vector<std::uint8_t> payload = reader_.controlPayload();
            const bool closing = r.event == ws::FrameReader::Event::Close;
            if (closing) {
                closed_ = true;
                payload.resize(std::min<std::size_t>(payload.size(), 2));  // the status code only
            }
            error_code ignored;
            co_await sendFrame(closing ? ws::Opcode::Close : ws::Opcode::Pong, payload.data(),
                               payload.size(), ignored);
        }
        if (r.data > 0)
            co_return r.data;
    }
}

asio::awaitable<void> WsStream::shutdownWrite(error_code& ec) {
    ec = {};
    co_return;
}

void WsStream::close() {
    lower_->close();
}

asio::awaitable<void> WsStream::waitReadable(error_code& ec) {
    ec = {};
    if (!pending_.empty() || closed_ || !upgraded_)
        co_return;
    co_await lower_->waitReadable(ec);
}

// ---- HttpHeaderStream ----

HttpHeaderStream::HttpHeaderStream(std::unique_ptr<ProxyStream> lower, Head head, bool anyStatus)
    : lower_(std::move(lower)), head_(std::move(head)), anyStatus_(anyStatus) {}

std::string httpTransportHead(const HttpOptions& options, const std::string& hostName) {
    const std::string& path = options.paths[codec::randomIndex(options.paths.size())];
    std::string r = options.method + " " + (path.empty() ? "/" : path) + " HTTP/1.1\r\n";
    bool host = false;
    bool agent = false;
    for (const auto& [name, values] : options.headers) {
        if (values.empty())
            continue;
        host = host || codec::sameFieldName(name, "Host");
        agent = agent || codec::sameFieldName(name, "User-Agent");
        r += name + ": " + values[codec::randomIndex(values.size())] + "\r\n";
    }
    if (!host)
        r += "Host: " + hostName + "\r\n";
    if (!agent)
        r += "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, "
             "like Gecko) Chrome/120.0.0.0 Safari/537.36\r\n";
    r += "Accept-Encoding: gzip, deflate\r\nConnection: keep-alive\r\nPragma: no-cache\r\n\r\n";
    return r;
}

asio::awaitable<void> HttpHeaderStream::writeAll(asio::const_buffer buffer, error_code& ec) {
    ec = {};
    if (requestSent_) {
        co_await lower_->writeAll(buffer, ec);
        co_return;
    }
    requestSent_ = true;
    std::string first = head_(buffer.size());
    first.append(static_cast<const char*>(buffer.data()), buffer.size());
    co_await lower_->writeAll(asio::buffer(first), ec);
}

asio::awaitable<std::size_t> HttpHeaderStream::readSome(asio::mutable_buffer buffer,
                                                        error_code& ec) {
    ec = {};
    if (!requestSent_) {
        // A server that speaks first still needs the request before it answers.
        co_await writeAll(asio::const_buffer(), ec);
        if (ec)
            co_return 0;
    }
    if (!responseRead_) {
        codec::HttpResponseHead head;
        co_await readResponseHead(*lower_, head, held_, ec);
        if (!ec && !anyStatus_ && head.statusCode() / 100 != 2)
            ec = ProtocolError::Refused;
        if (ec)
            co_return 0;
        responseRead_ = true;
    }
    if (pos_ < held_.size() && buffer.size() > 0)
        co_return takeHeld(held_, pos_, buffer);
    co_return co_await lower_->readSome(buffer, ec);
}

asio::awaitable<void> HttpHeaderStream::shutdownWrite(error_code& ec) {
    co_await lower_->shutdownWrite(ec);
}

void HttpHeaderStream::close() {
    lower_->close();
}

asio::awaitable<void> HttpHeaderStream::waitReadable(error_code& ec) {
    ec = {};
    if (pos_ < held_.size() || !requestSent_)
        co_return;
    co_await lower_->waitReadable(ec);
}

}  // namespace clash::protocol
