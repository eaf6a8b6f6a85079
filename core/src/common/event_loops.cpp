#include "common/event_loops.h"

#include <algorithm>

namespace clash {

EventLoops::EventLoops(int count) {
    for (int i = 0; i < std::max(1, count); ++i)
        loops_.push_back(std::make_unique<Loop>());
    for (auto& loop : loops_)
        loop->thread = std::thread([ioc = &loop->ioc] { ioc->run(); });
}

EventLoops::~EventLoops() {
    stop();
}

boost::asio::io_context& EventLoops::next() {
    return at(next_.fetch_add(1, std::memory_order_relaxed) % loops_.size());
}

void EventLoops::stop() {
    for (auto& loop : loops_) {
        loop->work.reset();
        loop->ioc.stop();
    }
    for (auto& loop : loops_) {
        if (!loop->thread.joinable())
            continue;
        if (loop->thread.get_id() == std::this_thread::get_id())
            loop->thread.detach();
        else
            loop->thread.join();
    }
}

}  // namespace clash
