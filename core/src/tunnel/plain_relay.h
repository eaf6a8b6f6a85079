// The relay between two plain TCP sockets, run by small completion handlers rather than
// coroutines. While both sides are idle a connection holds this object, its two sockets, a
// one-byte peek pending on each and the idle timer's wait: no coroutine frame and no buffer.
// Small pieces are copied through a pooled buffer; once a direction carries bulk, its bytes move
// socket to pipe to socket with splice where there is one (a pipe taken only while bytes flow).
#pragma once

#include "engine/running_config.h"
#include "stats/connection_tracker.h"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace clash {

struct PlainRelayOptions {
    std::chrono::milliseconds idle{600'000};
    // Once one direction has ended, the other is closed after this long without a byte.
    std::chrono::milliseconds halfClosed{30'000};
    std::function<void()> onEnd;  // called once, on the sockets' executor, when both are closed
};

// Starts relaying between `client` and `upstream`, which must share one strand, and returns at
// once. The relay keeps itself alive until both directions end, the idle time passes or the
// connection is closed by id; `conn` stays listed until then and `config` is kept as long.
// `owned` moves the sockets into the relay; otherwise they must outlive it (until onEnd).
void startPlainRelay(boost::asio::ip::tcp::socket& client, boost::asio::ip::tcp::socket& upstream,
                     bool owned, TrackedHandle conn, std::shared_ptr<const RunningConfig> config,
                     PlainRelayOptions options);

}  // namespace clash
