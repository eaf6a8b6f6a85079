// Coroutines waiting on one strand for one thing to finish (a refresh, the downloads a profile
// load started): each waits with its own timer and deadline, and finish() wakes them all.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <memory>
#include <vector>

namespace clash {

class Completion {
public:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;
    explicit Completion(Strand strand) : strand_(std::move(strand)) {}

    // Both run on the strand.
    // Returns once finish() has run or `deadline` has passed.
    boost::asio::awaitable<void> wait(std::chrono::steady_clock::time_point deadline =
                                          std::chrono::steady_clock::time_point::max());
    void finish();
    bool done() const { return done_; }

private:
    Strand strand_;
    bool done_ = false;
    std::vector<std::shared_ptr<boost::asio::steady_timer>> waiters_;
};

}  // namespace clash
