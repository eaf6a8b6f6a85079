#include "dns/dns_stream.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace clash::dns {

namespace asio = boost::asio;

asio::awaitable<void> serveStream(asio::ip::tcp::socket& socket, DnsResolver& resolver,
                                  std::chrono::milliseconds idle, int maxQueries) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < maxQueries; ++i) {
        boost::system::error_code ec;
        timer.expires_after(idle);
        auto read = co_await (readFramed(socket, ec) ||
                              timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (read.index() == 1 || ec)
            co_return;
        auto reply = co_await resolver.answer(std::move(std::get<0>(read)));
        if (reply.empty())
            co_return;  // not a query: nothing sensible to say on this stream
        co_await writeFramed(socket, reply, ec);
        if (ec)
            co_return;
    }
}

}  // namespace clash::dns
