// The h2 and grpc transports: one HTTP/2 connection over the stream to the server, one request
// on it whose body is the upload and whose response body is the download. gRPC wraps each
// write in a message of the "gun" service (/<service>/Tun) and unwraps the answers.
#pragma once

#include "codec/gun.h"
#include "codec/h2_tunnel.h"
#include "protocol/async_event.h"
#include "protocol/serial_writer.h"
#include "protocol/stream_layers.h"

namespace clash::protocol {

class H2Stream final : public ProxyStream {
public:
    // `grpc`: the gun service named in `path`, with gRPC's headers, messages and status.
    H2Stream(std::unique_ptr<ProxyStream> lower, const codec::H2Tunnel::Request& request,
             bool grpc);

    // Sends the connection preface and the request head (data may follow at once).
    asio::awaitable<void> start(error_code& ec);

    asio::awaitable<std::size_t> readSome(asio::mutable_buffer buffer, error_code& ec) override;
    asio::awaitable<void> writeAll(asio::const_buffer buffer, error_code& ec) override;
    // Ends the request body; the response may still come.
    asio::awaitable<void> shutdownWrite(error_code& ec) override;
    void close() override;
    asio::awaitable<void> waitReadable(error_code& ec) override;

    // Upload bytes per gRPC message (and per call into the session).
    static constexpr std::size_t kMaxMessage = 64 * 1024;

private:
    // Reads once from below into the session; a second caller waits for the first one's bytes.
    asio::awaitable<void> pump(error_code& ec);
    // Sends what the session has ready; one writer at a time.
    asio::awaitable<void> flush(error_code& ec);
    error_code responseError() const;

    std::unique_ptr<ProxyStream> lower_;
    codec::H2Tunnel tunnel_;
    bool grpc_;
    codec::gun::Reader gun_;
    bool reading_ = false;
    error_code readError_;
    AsyncEvent progress_;
    SerialWriter writer_;
};

codec::H2Tunnel::Request h2Request(const StreamLayers& layers, const std::string& host);

}  // namespace clash::protocol
