// A condition variable for coroutines on one strand: waiters suspend until notify() wakes every
// one of them. Layers whose two directions share state (a TLS session, an HTTP/2 connection)
// use it to hand the lower stream from one direction to the other.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

namespace clash::protocol {

class AsyncEvent {
public:
    // Returns after the next notify().
    boost::asio::awaitable<void> wait() {
        if (!timer_)
            timer_.emplace(co_await boost::asio::this_coro::executor,
                           boost::asio::steady_timer::time_point::max());
        // The expiry never changes: cancelling completes the pending waits and leaves later ones
        // waiting again.
        co_await timer_->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    void notify() {
        if (timer_)
            timer_->cancel();
    }

private:
    std::optional<boost::asio::steady_timer> timer_;  // made by the first waiter, on its strand
};

}  // namespace clash::protocol
