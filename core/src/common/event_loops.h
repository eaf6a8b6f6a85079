// Event loops for connections: each an io_context run by one thread of its own. A connection
// lives on one loop, so its handlers (both directions of its relay included) run on one thread,
// need no strand, and never wake another thread to go on.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace clash {

class EventLoops {
public:
    // Starts `count` loops (at least one).
    explicit EventLoops(int count);
    ~EventLoops();
    EventLoops(const EventLoops&) = delete;
    EventLoops& operator=(const EventLoops&) = delete;

    std::size_t size() const { return loops_.size(); }
    boost::asio::io_context& at(std::size_t i) { return loops_[i]->ioc; }
    // The loops in turn, for work that can go to any of them.
    boost::asio::io_context& next();

    // Stops the loops and waits for their threads (a loop's own thread is left to end by
    // itself). What is still queued stays there until the loops are destroyed.
    void stop();

private:
    struct Loop {
        Loop() : ioc(1), work(boost::asio::make_work_guard(ioc)) {}
        boost::asio::io_context ioc;
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
        std::thread thread;
    };
    std::vector<std::unique_ptr<Loop>> loops_;
    std::atomic<std::size_t> next_{0};
};

}  // namespace clash
