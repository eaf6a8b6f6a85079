// One writer at a time on a lower stream, for layers whose two directions both produce bytes
// for it (TLS answering a key update while data goes out, HTTP/2 window updates beside the
// request body, WebSocket pongs beside frames). A flush waits for the one in progress, which
// takes along what was queued meanwhile, and keeps writing until nothing is left.
#pragma once

#include "outbound/outbound.h"
#include "protocol/async_event.h"

#include <vector>

namespace clash::protocol {

class SerialWriter {
public:
    // Writes what `take(buffer)` appends (an empty buffer, filled and true while there is more)
    // until it has nothing; `ec` is the first write error, kept for every later flush.
    template <class Take>
    asio::awaitable<void> flush(ProxyStream& lower, Take take, error_code& ec) {
        ec = {};
        while (busy_)
            co_await done_.wait();
        if (error_) {
            ec = error_;
            co_return;
        }
        busy_ = true;
        while (!ec && take(buffer_)) {
            co_await lower.writeAll(asio::buffer(buffer_), ec);
            buffer_.clear();
        }
        buffer_ = {};  // an idle stream holds no buffer
        busy_ = false;
        if (ec)
            error_ = ec;
        done_.notify();
    }
    bool busy() const { return busy_; }
    const error_code& error() const { return error_; }

private:
    bool busy_ = false;
    error_code error_;
    AsyncEvent done_;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace clash::protocol
