/*
 * Runs an accept loop and one coroutine per connection on a private thread, while the test changes
 * the answers from its own thread. The two sides meet in the reply and hit maps, so both take the
 * mutex for them, and the serving side lets go of it before it waits on the network again. A
 * connection carries one request: its head is read, counted and answered from the table, then the
 * socket is shut down unless the reply is silent.
 */
#include "scripted_origin.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <istream>

namespace testpeers {

namespace asio = boost::asio;
using asio::ip::tcp;

ScriptedOrigin::Reply yamlReply(std::string body) {
    ScriptedOrigin::Reply r;
    r.contentType = "text/yaml; charset=utf-8";
    r.body = std::move(body);
    return r;
}

ScriptedOrigin::ScriptedOrigin() : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    // Binding to port 0 lets the system pick a free port, so the real number has to be read back
    // from the acceptor.
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
            for (;;) {
                auto [ec, socket] =
                    co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
                if (ec)
                    co_return;
                serve(std::move(socket));
            }
        },
        asio::detached);
    // The accept is spawned first because run() returns at once when it has no work.
    thread_ = std::thread([this] { io_.run(); });
}

ScriptedOrigin::~ScriptedOrigin() {
    // run() must return and the thread be joined before the members its coroutines use are
    // destroyed.
    io_.stop();
    thread_.join();
}

std::string ScriptedOrigin::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void ScriptedOrigin::set(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
}

int ScriptedOrigin::hits(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
}

void ScriptedOrigin::serve(tcp::socket socket) {
    auto s = std::make_shared<tcp::socket>(std::move(socket));
    asio::co_spawn(
        io_,
        [this, s]() -> asio::awaitable<void> {
            asio::streambuf head(64 * 1024);
            auto [ec, n] = co_await asio::async_read_until(*s, head, "\r\n\r\n",
                                                           asio::as_tuple(asio::use_awaitable));
            (void)n;
            if (ec)
                co_return;
            std::istream in(&head);
            std::string method, path;
            in >> method >> path;
            Reply reply;
            {
                std::lock_guard lock(mutex_);
                // Counted before the reply goes out, 404 and silent ones included, so a client
                // that has its answer finds the hit already there.
                ++hits_[path];
                if (const auto it = replies_.find(path); it != replies_.end())
                    reply = it->second;
                else
                    reply = Reply{404, "text/plain", "not here\n", Mode::Whole, {}};
                if (reply.mode == Mode::Silent) {
                    // The extra reference keeps the connection open; if the last one went, the
                    // client would see a close instead of silence.
                    held_.push_back(s);
                    co_return;
                }
            }
            std::string out = "HTTP/1.1 " + std::to_string(reply.status) +
                              " X\r\nContent-Type: " + reply.contentType +
                              "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                              "\r\nConnection: close\r\n";
            if (!reply.location.empty())
                out += "Location: " + reply.location + "\r\n";
            out += "\r\n";
            // Content-Length gives the full size in both modes: a cut body of 10 bytes sends 5 and
            // the close then shows it as incomplete.
            out += reply.mode == Mode::CutShort ? reply.body.substr(0, reply.body.size() / 2)
                                                : reply.body;
            co_await asio::async_write(*s, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
            boost::system::error_code ignored;
            s->shutdown(tcp::socket::shutdown_both, ignored);
        },
        asio::detached);
}

}  // namespace testpeers
