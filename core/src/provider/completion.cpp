#include "provider/completion.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace clash {

boost::asio::awaitable<void> Completion::wait(std::chrono::steady_clock::time_point deadline) {
    if (done_)
        co_return;
    auto timer = std::make_shared<boost::asio::steady_timer>(strand_, deadline);
    waiters_.push_back(timer);
    auto [ec] = co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)ec;  // cancelled by finish(), or the deadline
    std::erase(waiters_, timer);
}

void Completion::finish() {
    done_ = true;
    for (const auto& t : waiters_)
        t->cancel();
}

}  // namespace clash
