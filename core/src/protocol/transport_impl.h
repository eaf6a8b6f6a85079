// Template bodies of transport.h.
#pragma once

#include "protocol/protocol_error.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace clash::protocol {

// Appends to the buffer one read at a time and asks done() before each, starting with what the
// buffer already holds, so nothing is read when that is enough.
template <class Stream, class Done>
asio::awaitable<void> readUntil(Stream& stream, std::vector<std::uint8_t>& buf, std::size_t limit,
                                Done done, error_code& ec) {
    ec = {};
    while (!done(buf)) {
        if (buf.size() >= limit) {
            ec = ProtocolError::BadReply;
            co_return;
        }
        const std::size_t at = buf.size();
        // Makes room up to the limit for this read; it is trimmed below to what arrived, on an
        // error too.
        buf.resize(limit);
        const std::size_t n =
            co_await stream.async_read_some(asio::buffer(buf.data() + at, limit - at),
                                            asio::redirect_error(asio::use_awaitable, ec));
        buf.resize(at + n);
        if (ec)
            co_return;
    }
}

}  // namespace clash::protocol
