// The framings of the Shadowsocks plugins that the transports do not cover: simple-obfs in tls
// mode (a ClientHello carrying the first bytes, records after it) and v2ray-plugin's Mux.Cool
// session over its WebSocket. simple-obfs in http mode is an HttpHeaderStream.
#pragma once

#include "codec/mux_cool.h"
#include "codec/obfs.h"
#include "protocol/transport.h"

namespace clash::protocol {

// Takes the server's frames apart in the caller's buffer with `Reader` (process(buf, n)
// returning data / invalid and, for sessions, ended) over `lower`.
class FramedStream : public ProxyStream {
public:
    explicit FramedStream(std::unique_ptr<ProxyStream> lower) : lower_(std::move(lower)) {}

    asio::awaitable<void> writeAll(asio::const_buffer buffer, error_code& ec) override;
    // Neither framing can end one direction alone: the protocol above carries its end.
    asio::awaitable<void> shutdownWrite(error_code& ec) override;
    void close() override;
    asio::awaitable<void> waitReadable(error_code& ec) override;

protected:
    // Appends the framed form of `data` (the first write, when `first`) to `out`.
    virtual void frame(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> data,
                       bool first) = 0;

    template <class Reader>
    asio::awaitable<std::size_t> readFramed(Reader& reader, asio::mutable_buffer buffer,
                                            error_code& ec);

    std::unique_ptr<ProxyStream> lower_;

private:
    bool wrote_ = false;
    bool ended_ = false;
    std::vector<std::uint8_t> out_;
};

class ObfsTlsStream final : public FramedStream {
public:
    ObfsTlsStream(std::unique_ptr<ProxyStream> lower, std::string host)
        : FramedStream(std::move(lower)), host_(std::move(host)) {}
    asio::awaitable<std::size_t> readSome(asio::mutable_buffer buffer, error_code& ec) override;

private:
    void frame(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> data,
               bool first) override;

    std::string host_;
    codec::obfs::TlsReader reader_;
};

class MuxStream final : public FramedStream {
public:
    explicit MuxStream(std::unique_ptr<ProxyStream> lower) : FramedStream(std::move(lower)) {}
    asio::awaitable<std::size_t> readSome(asio::mutable_buffer buffer, error_code& ec) override;

private:
    void frame(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> data,
               bool first) override;

    codec::mux::Reader reader_;
};

}  // namespace clash::protocol
