// The TCP dialer: a connection made at once, one refused, one whose peer answers only later and
// one whose peer never answers within the time-out, each on a real loopback listener.
#include "outbound/tcp_stream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace clash {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// A loopback listener of the test's own; `backlog` 0 holds a single waiting connection.
class Listener {
public:
    explicit Listener(int backlog) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, backlog);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() {
        for (int c : clients_)
            ::close(c);
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    // Connections that the listener never accepts, until the kernel drops new handshakes: the
    // next connect to it waits for an answer that does not come.
    void fill() {
        for (int i = 0; i < 4; ++i) {
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(port_);
            ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            clients_.push_back(c);
        }
    }
    // Takes the waiting connections, which makes room for the next handshake.
    void drain() {
        ::fcntl(fd_, F_SETFL, O_NONBLOCK);
        for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;)
            clients_.push_back(c);
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> clients_;
};

// A closed loopback port: bound once, then let go.
std::uint16_t closedPort() {
    Listener gone(1);
    return gone.port();
}

struct Dialed {
    error_code ec;
    bool open = false;
    bool noDelay = false;
    std::chrono::steady_clock::duration took{};
};

Dialed dial(std::uint16_t port, std::chrono::milliseconds timeout) {
    asio::io_context ioc(1);
    auto task = [port, timeout]() -> asio::awaitable<Dialed> {
        Dialed d;
        const auto start = std::chrono::steady_clock::now();
        const Destination to{{}, asio::ip::address_v4::loopback(), port};
        tcp::socket s = co_await dialTcpSocket(to, {}, timeout, d.ec);
        d.took = std::chrono::steady_clock::now() - start;
        d.open = s.is_open();
        if (d.open) {
            tcp::no_delay option;
            error_code ignored;
            s.get_option(option, ignored);
            d.noDelay = option.value();
        }
        co_return d;
    };
    auto result = asio::co_spawn(ioc, task(), asio::use_future);
    ioc.run();
    return result.get();
}

TEST(TcpDial, ALoopbackPeerIsConnectedAtOnce) {
    Listener peer(16);
    const Dialed d = dial(peer.port(), 5s);
    EXPECT_FALSE(d.ec) << d.ec.message();
    EXPECT_TRUE(d.open);
    EXPECT_TRUE(d.noDelay);
}

TEST(TcpDial, AClosedPortIsRefused) {
    const Dialed d = dial(closedPort(), 5s);
    EXPECT_EQ(d.ec, asio::error::connection_refused);
    EXPECT_FALSE(d.open);
}

TEST(TcpDial, APeerThatNeverAnswersTimesOut) {
    Listener peer(0);
    peer.fill();
    const Dialed d = dial(peer.port(), 300ms);
    EXPECT_EQ(d.ec, asio::error::timed_out);
    EXPECT_FALSE(d.open);
    EXPECT_GE(d.took, 300ms) << "not given up before the time-out";
}

TEST(TcpDial, APeerThatAnswersLaterIsConnected) {
    Listener peer(0);
    peer.fill();
    std::atomic<bool> dialed{false};
    std::thread later([&] {
        std::this_thread::sleep_for(200ms);
        while (!dialed) {  // the dialer's next handshake attempt finds room
            peer.drain();
            std::this_thread::sleep_for(20ms);
        }
    });
    const Dialed d = dial(peer.port(), 10s);
    dialed = true;
    later.join();
    EXPECT_FALSE(d.ec) << d.ec.message();
    EXPECT_TRUE(d.open);
    EXPECT_TRUE(d.noDelay);
}

}  // namespace
}  // namespace clash
