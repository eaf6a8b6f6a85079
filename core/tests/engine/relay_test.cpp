// The relay between a client and its origin, through the engine over SOCKS5 and HTTP CONNECT:
// half-closes in either order, resets passed on, long request/response exchanges (a byte that
// arrives while a direction is between reads must still be delivered), many connections at once and
// the byte counters the connection listing reports.
#include "engine/engine.h"
#include "engine/running_config.h"
#include "inbound/tun_inbound.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

using namespace clash;
using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// Long enough for the half-close tests' answers, short enough to watch a stuck peer given up.
constexpr std::chrono::milliseconds kHalfClosedIdle{2000};

const std::string kProfile =
    "proxies: []\nrules:\n  - IP-CIDR,127.0.0.0/8,DIRECT,no-resolve\n  - MATCH,REJECT\n";

// A socket that gives up on a read or write after 10 s instead of hanging the test.
int connectLoopback(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

bool sendAll(int s, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = ::send(s, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

bool recvExact(int s, std::string& out, std::size_t n) {
    out.resize(n);
    std::size_t off = 0;
    while (off < n) {
        const ssize_t r = ::recv(s, out.data() + off, n - off, 0);
        if (r <= 0)
            return false;
        off += static_cast<std::size_t>(r);
    }
    return true;
}

// Reads until the peer's end of stream; false on an error or time-out.
bool recvToEof(int s, std::string& out) {
    out.clear();
    char buf[16384];
    for (;;) {
        const ssize_t r = ::recv(s, buf, sizeof buf, 0);
        if (r == 0)
            return true;
        if (r < 0)
            return false;
        out.append(buf, static_cast<std::size_t>(r));
    }
}

// A loopback origin: every accepted connection is handed to `serve` on its own thread.
class Origin {
public:
    explicit Origin(std::function<void(int)> serve) : serve_(std::move(serve)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 512);
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] {
            for (;;) {
                const int c = ::accept(listener_, nullptr, nullptr);
                if (c < 0)
                    return;
                timeval tv{10, 0};
                ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
                workers_.emplace_back([this, c] {
                    serve_(c);
                    ::close(c);
                });
            }
        });
    }
    ~Origin() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
        for (auto& w : workers_)
            w.join();
    }
    int port() const { return port_; }

private:
    std::function<void(int)> serve_;
    int listener_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

enum class Via { Socks5, Connect };

// Opens a tunnel to 127.0.0.1:originPort through the engine; -1 on failure.
int tunnel(int enginePort, int originPort, Via via) {
    const int s = connectLoopback(enginePort);
    if (s < 0)
        return -1;
    std::string reply;
    if (via == Via::Socks5) {
        const std::string req{5,
                              1,
                              0,
                              5,
                              1,
                              0,
                              1,
                              127,
                              0,
                              0,
                              1,
                              static_cast<char>(originPort >> 8),
                              static_cast<char>(originPort & 0xff)};
        if (sendAll(s, req) && recvExact(s, reply, 12) && reply[1] == 0 && reply[3] == 0)
            return s;
    } else {
        const std::string req =
            "CONNECT 127.0.0.1:" + std::to_string(originPort) + " HTTP/1.1\r\nHost: x\r\n\r\n";
        if (sendAll(s, req)) {
            char c;
            while (reply.find("\r\n\r\n") == std::string::npos && ::recv(s, &c, 1, 0) == 1)
                reply += c;
            if (reply.rfind("HTTP/1.1 200", 0) == 0)
                return s;
        }
    }
    ::close(s);
    return -1;
}

class RelayTest : public ::testing::TestWithParam<Via> {
protected:
    void SetUp() override {
        port_ = freePort();
        home_.write("config.yaml",
                    "mixed-port: " + std::to_string(port_) + "\nmode: Rule\nlog-level: silent\n");
        EngineOptions options;
        options.halfClosedIdle = kHalfClosedIdle;
        engine_ = makeEngine(options);
        engine_->setHomeDir(home_.path());
        const auto err = engine_->startService();
        ASSERT_FALSE(err) << *err;
        ASSERT_FALSE(engine_->loadProfile(home_.write("profile.yaml", kProfile)));
        ASSERT_TRUE(waitForPort(port_));
    }

    TempDir home_;
    std::shared_ptr<EngineApi> engine_;
    int port_ = 0;
};

// The client sends everything and half-closes; the origin answers only after the client's end
// of stream, then closes. Sizes cross the relay's 64 KiB buffer and the socket buffers.
TEST_P(RelayTest, ClientHalfCloseReachesTheOriginAndTheAnswerStillComes) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65536},
                                   std::size_t{65537}, std::size_t{3 * 1024 * 1024 + 5}}) {
        SCOPED_TRACE(size);
        const std::string upload = randomBytes(size, static_cast<unsigned>(size) + 1);
        std::atomic<bool> originSawAll{false};
        Origin origin([&](int c) {
            std::string got;
            if (!recvToEof(c, got) || got != upload)
                return;
            originSawAll = true;
            sendAll(c, "answer:" + std::to_string(got.size()));
        });
        const int s = tunnel(port_, origin.port(), GetParam());
        ASSERT_GE(s, 0);
        ASSERT_TRUE(sendAll(s, upload));
        ::shutdown(s, SHUT_WR);
        std::string answer;
        EXPECT_TRUE(recvToEof(s, answer));
        EXPECT_EQ(answer, "answer:" + std::to_string(size));
        EXPECT_TRUE(originSawAll);
        ::close(s);
    }
}

// The origin speaks first and half-closes; the client can still send afterwards and the
// origin receives it.
TEST_P(RelayTest, OriginHalfCloseLeavesTheUploadOpen) {
    const std::string greeting = randomBytes(200000, 3);
    const std::string late = randomBytes(100000, 4);
    std::string originGot;
    std::atomic<bool> originDone{false};  // originGot is complete (and handed over) once set
    Origin origin([&](int c) {
        sendAll(c, greeting);
        ::shutdown(c, SHUT_WR);
        recvToEof(c, originGot);
        originDone = true;
    });
    const int s = tunnel(port_, origin.port(), GetParam());
    ASSERT_GE(s, 0);
    std::string got;
    ASSERT_TRUE(recvToEof(s, got));
    EXPECT_EQ(got, greeting);
    ASSERT_TRUE(sendAll(s, late));
    ::shutdown(s, SHUT_WR);
    char c;
    EXPECT_EQ(::recv(s, &c, 1, 0), 0);  // the engine closes once both ways have ended
    ::close(s);
    for (int i = 0; i < 250 && !originDone; ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(originDone);
    EXPECT_EQ(originGot, late);
}

// Thousands of small exchanges: each message arrives while the relay may be between a read and
// its next wait. A lost wake-up shows as a time-out here.
TEST_P(RelayTest, LongRequestResponseExchangesNeverStall) {
    Origin origin([](int c) {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                return;
            if (::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)
                return;
        }
    });
    const int s = tunnel(port_, origin.port(), GetParam());
    ASSERT_GE(s, 0);
    std::uint64_t moved = 0;
    for (int round = 0; round < 3000; ++round) {
        const std::string msg = randomBytes(1 + round % 700, static_cast<unsigned>(round));
        ASSERT_TRUE(sendAll(s, msg)) << "round " << round;
        std::string echo;
        ASSERT_TRUE(recvExact(s, echo, msg.size())) << "stalled in round " << round;
        ASSERT_EQ(echo, msg) << "round " << round;
        moved += msg.size();
    }
    // The listing counts every byte both ways (the CONNECT head is not part of the tunnel).
    const auto snap = engine_->connections();
    ASSERT_EQ(snap.connections.size(), 1u);
    EXPECT_EQ(snap.connections[0].upload, moved);
    EXPECT_EQ(snap.connections[0].download, moved);
    ::close(s);
}

// Many tunnels open at once, each exchanging in turn, then all closed: nothing is left listed.
TEST_P(RelayTest, ManyConnectionsAtOnceKeepTheirOwnBytes) {
    Origin origin([](int c) {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                return;
            if (::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)
                return;
        }
    });
    constexpr int kConns = 150;
    std::vector<int> socks;
    for (int i = 0; i < kConns; ++i) {
        const int s = tunnel(port_, origin.port(), GetParam());
        ASSERT_GE(s, 0) << "tunnel " << i;
        socks.push_back(s);
    }
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < kConns; ++i) {
            const std::string msg = "conn " + std::to_string(i) + " round " + std::to_string(round);
            ASSERT_TRUE(sendAll(socks[i], msg));
        }
        for (int i = 0; i < kConns; ++i) {
            const std::string msg = "conn " + std::to_string(i) + " round " + std::to_string(round);
            std::string echo;
            ASSERT_TRUE(recvExact(socks[i], echo, msg.size())) << "conn " << i;
            EXPECT_EQ(echo, msg);
        }
    }
    EXPECT_EQ(engine_->connections().connections.size(), static_cast<std::size_t>(kConns));
    for (int s : socks)
        ::close(s);
    for (int i = 0; i < 100 && !engine_->connections().connections.empty(); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(engine_->connections().connections.empty());
}

// Closing by id ends an idle tunnel at once, on both sides.
TEST_P(RelayTest, CloseByIdEndsAnIdleTunnel) {
    std::atomic<bool> originSawEnd{false};
    Origin origin([&](int c) {
        std::string got;
        recvToEof(c, got);
        originSawEnd = true;
    });
    const int s = tunnel(port_, origin.port(), GetParam());
    ASSERT_GE(s, 0);
    std::this_thread::sleep_for(100ms);
    const auto snap = engine_->connections();
    ASSERT_EQ(snap.connections.size(), 1u);
    ASSERT_TRUE(engine_->closeConnection(snap.connections[0].id));
    char c;
    EXPECT_LE(::recv(s, &c, 1, 0), 0);
    ::close(s);
    for (int i = 0; i < 100 && !originSawEnd; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(originSawEnd);
}

// One side finishes sending and the other never answers nor closes: the tunnel is ended once
// the open direction has been idle for the bound, on both sides and in the listing. Before
// that the open direction still works.
TEST_P(RelayTest, HalfClosedTunnelEndsAfterTheIdleBound) {
    for (const bool clientFirst : {true, false}) {
        SCOPED_TRACE(clientFirst ? "client half-closes" : "origin half-closes");
        std::atomic<bool> originSawEnd{false};
        std::atomic<bool> checkOrigin{false};
        Origin origin([&](int c) {
            std::string got;
            if (!clientFirst) {
                ::shutdown(c, SHUT_WR);
                recvToEof(c, got);  // the client never closes: only the core can end this
                originSawEnd = true;
                return;
            }
            recvToEof(c, got);  // the client's end of stream; this origin never answers
            while (!checkOrigin)
                std::this_thread::sleep_for(10ms);
            // The core has let go of its end: a write is answered with a reset.
            bool failed = ::send(c, "x", 1, MSG_NOSIGNAL) < 0;
            std::this_thread::sleep_for(50ms);
            failed = failed || ::send(c, "x", 1, MSG_NOSIGNAL) < 0;
            originSawEnd = failed;
        });
        const int s = tunnel(port_, origin.port(), GetParam());
        ASSERT_GE(s, 0);
        if (clientFirst) {
            ::shutdown(s, SHUT_WR);
        } else {
            char c;
            ASSERT_EQ(::recv(s, &c, 1, 0), 0) << "the origin's end of stream is passed on";
        }
        const auto halfClosedAt = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(kHalfClosedIdle / 4);
        ASSERT_EQ(engine_->connections().connections.size(), 1u) << "not ended at once";
        if (!clientFirst) {
            ASSERT_TRUE(sendAll(s, "still open"));
        }

        while (!engine_->connections().connections.empty() &&
               std::chrono::steady_clock::now() - halfClosedAt < kHalfClosedIdle * 3)
            std::this_thread::sleep_for(20ms);
        const auto took = std::chrono::steady_clock::now() - halfClosedAt;
        // Ended by the half-closed bound: not before it, and long before any other bound.
        EXPECT_TRUE(engine_->connections().connections.empty());
        EXPECT_GE(took, kHalfClosedIdle);
        char c;
        EXPECT_LE(::recv(s, &c, 1, 0), 0) << "the client's side is closed too";
        ::close(s);
        checkOrigin = true;
        for (int i = 0; i < 100 && !originSawEnd; ++i)
            std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(originSawEnd);
    }
}

// How a read on `s` ends: 0 for a clean end of stream, ECONNRESET for a reset, another errno.
int endOfRead(int s) {
    char c;
    const ssize_t r = ::recv(s, &c, 1, 0);
    return r == 0 ? 0 : r > 0 ? -1 : errno;
}

void resetOnClose(int s) {
    linger l{1, 0};
    ::setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// A peer that resets its connection makes the other side see a reset too, as it would talking
// to that peer itself, not a clean end that a truncated transfer could pass for.
TEST_P(RelayTest, AResetIsPassedOnAsAReset) {
    for (const bool clientResets : {true, false}) {
        SCOPED_TRACE(clientResets ? "the client resets" : "the origin resets");
        std::atomic<bool> greeted{false};
        std::atomic<int> originEnd{-2};
        Origin origin([&](int c) {
            sendAll(c, "hello");
            if (clientResets) {
                originEnd = endOfRead(c);
                return;
            }
            while (!greeted)
                std::this_thread::sleep_for(5ms);
            resetOnClose(c);  // the origin closes it as soon as this returns
        });
        const int s = tunnel(port_, origin.port(), GetParam());
        ASSERT_GE(s, 0);
        std::string hello;
        ASSERT_TRUE(recvExact(s, hello, 5));
        greeted = true;
        if (clientResets) {
            resetOnClose(s);
            ::close(s);
            for (int i = 0; i < 250 && originEnd == -2; ++i)
                std::this_thread::sleep_for(20ms);
            EXPECT_EQ(originEnd, ECONNRESET);
        } else {
            EXPECT_EQ(endOfRead(s), ECONNRESET);
            ::close(s);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Inbounds, RelayTest, ::testing::Values(Via::Socks5, Via::Connect),
                         [](const auto& info) {
                             return info.param == Via::Socks5 ? "Socks5" : "Connect";
                         });

}  // namespace
