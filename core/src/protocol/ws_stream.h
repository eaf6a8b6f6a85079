// A WebSocket client connection as a ProxyStream over the stream to the server: the upgrade
// (with early data in a header when asked, saving the round trip before the first bytes), then
// binary frames, masked on the way out; the server's frames are taken apart in the caller's
// buffer, pings answered, a close ends the stream.
#pragma once

#include "codec/websocket.h"
#include "protocol/async_event.h"
#include "protocol/serial_writer.h"
#include "protocol/stream_layers.h"

#include <functional>

namespace clash::protocol {

class WsStream final : public ProxyStream {
public:
    WsStream(std::unique_ptr<ProxyStream> lower, std::string host, WsOptions options);

    // Without early data: the upgrade now, within kHandshakeTimeout. With it, the upgrade waits
    // for the first write (or read) to carry the first bytes.
    asio::awaitable<void> start(error_code& ec);

    asio::awaitable<std::size_t> readSome(asio::mutable_buffer buffer, error_code& ec) override;
    asio::awaitable<void> writeAll(asio::const_buffer buffer, error_code& ec) override;
    // A close frame would end both directions; the protocols above carry their own end.
    asio::awaitable<void> shutdownWrite(error_code& ec) override;
    void close() override;
    asio::awaitable<void> waitReadable(error_code& ec) override;

    // Payload per frame we send.
    static constexpr std::size_t kMaxFramePayload = 64 * 1024;

private:
    asio::awaitable<void> upgrade(std::span<const std::uint8_t> earlyData, error_code& ec);
    asio::awaitable<void> sendFrame(codec::ws::Opcode opcode, const std::uint8_t* data,
                                    std::size_t n, error_code& ec);

    std::unique_ptr<ProxyStream> lower_;
    std::string host_;
    WsOptions options_;
    bool upgraded_ = false;
    bool upgrading_ = false;
    AsyncEvent upgradeDone_;
    error_code upgradeError_;
    codec::ws::FrameReader reader_;
    std::vector<std::uint8_t> pending_;  // received, not yet taken apart
    bool closed_ = false;                // the server's close frame arrived
    SerialWriter writer_;                // frames from both directions go down one at a time
};

// A fake HTTP/1.1 request in front of the first bytes sent, and the server's fake response
// taken off the front of the first bytes read; raw bytes otherwise. The `http` network, and
// simple-obfs in http mode.
class HttpHeaderStream final : public ProxyStream {
public:
    // The request head for a first write of so many bytes.
    using Head = std::function<std::string(std::size_t firstWriteSize)>;
    // `anyStatus`: the answer's status is not checked (simple-obfs answers 101).
    HttpHeaderStream(std::unique_ptr<ProxyStream> lower, Head head, bool anyStatus);

    asio::awaitable<std::size_t> readSome(asio::mutable_buffer buffer, error_code& ec) override;
    asio::awaitable<void> writeAll(asio::const_buffer buffer, error_code& ec) override;
    asio::awaitable<void> shutdownWrite(error_code& ec) override;
    void close() override;
    asio::awaitable<void> waitReadable(error_code& ec) override;

private:
    std::unique_ptr<ProxyStream> lower_;
    Head head_;
    bool anyStatus_;
    bool requestSent_ = false;
    bool responseRead_ = false;
    std::vector<std::uint8_t> held_;  // the tunnel's first bytes, read with the response
    std::size_t pos_ = 0;
};

// The `http` network's request: the method, one of the paths, one value of each header.
std::string httpTransportHead(const HttpOptions& options, const std::string& host);

}  // namespace clash::protocol
