// Hostile profiles against the running engine: deeply nested documents just under the size cap
// are refused quickly and cheaply, the profile that was serving keeps carrying traffic, and the
// memory a refusal took is given back. Also the start-up line's open-file figure.
#include "engine/engine.h"
#include "engine/running_config.h"
#include "inbound/tun_inbound.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

using namespace clash;
using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// The field must carry its colon, as in "VmRSS:". stol skips the blanks after it and stops at the
// unit, so "VmRSS:   5120 kB" gives 5120. A field that is not found gives -1.
long statusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::string(field).size()));
    return -1;
}

// The peak resident size starts again from the current one.
void resetPeak() {
    // Linux takes 5 here as the request to reset VmHWM. The temporary stream flushes and closes at
    // the end of the statement, so the reset is done on return.
    std::ofstream("/proc/self/clear_refs") << "5";
}

int connectTo(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // A silent peer makes recv fail after five seconds, which readExact turns into false instead
    // of a hang.
    timeval tv{5, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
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

// TCP may deliver the bytes in pieces, so 12 bytes can arrive as 2 and then 10. On false, out
// still has length n, with zeros where nothing arrived.
bool readExact(int s, std::string& out, std::size_t n) {
    out.assign(n, '\0');
    for (std::size_t got = 0; got < n;) {
        const ssize_t r = ::recv(s, out.data() + got, n - got, 0);
        if (r <= 0)
            return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// A loopback origin that echoes one connection at a time.
class EchoOrigin {
public:
    EchoOrigin() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays zero, so the kernel picks a free one at bind and getsockname reads it
        // back.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 16);
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int c = ::accept(listener_, nullptr, nullptr);
                if (c < 0)
                    return;
                char buf[4096];
                for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;)
                    ::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
                ::close(c);
            }
        });
    }
    // Shutting the listener down wakes the blocked accept, whose failure ends the thread. The join
    // also waits for a connection still being echoed, so clients must close theirs first.
    ~EchoOrigin() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    int port() const { return port_; }

private:
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// A SOCKS5 tunnel through the engine to the origin, and one echoed message through it.
bool carriesTraffic(int enginePort, int originPort) {
    const int s = connectTo(enginePort);
    if (s < 0)
        return false;
    // The greeting (5, 1, 0) and the connect request go out together, without waiting for the
    // method reply. The port is sent high byte first: 8080 becomes 31 and 144.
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
    std::string reply, echo;
    const std::string message = "still serving";
    // The 12 bytes are the 2-byte method choice and the 10-byte reply with an IPv4 address. The
    // echo then proves that the tunnel reaches the origin.
    const bool ok =
        ::send(s, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size()) &&
        readExact(s, reply, 12) && reply[1] == 0 &&
        ::send(s, message.data(), message.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(message.size()) &&
        readExact(s, echo, message.size()) && echo == message;
    ::close(s);
    return ok;
}

// The engine is configured but not started here, so a test can subscribe to the logs before
// start-up.
class HostileProfileTest : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = freePort();
        home_.write("config.yaml",
                    "mixed-port: " + std::to_string(port_) + "\nmode: Rule\nlog-level: info\n");
        engine_ = makeEngine(EngineOptions{});
        engine_->setHomeDir(home_.path());
    }

    // Members are destroyed in reverse order, so the fixture lets go of the engine before the
    // directory it was given.
    TempDir home_;
    std::shared_ptr<EngineApi> engine_;
    int port_ = 0;
};

TEST_F(HostileProfileTest, DeepNestingIsRefusedCheaplyWhileTheOldProfileServes) {
    ASSERT_FALSE(engine_->startService());
    ASSERT_FALSE(engine_->loadProfile(
        home_.write("good.yaml", "proxies: []\nrules:\n  - IP-CIDR,127.0.0.0/8,DIRECT\n")));
    ASSERT_TRUE(waitForPort(port_));
    EchoOrigin origin;
    ASSERT_TRUE(carriesTraffic(port_, origin.port()));

    // Taken after the first traffic, so memory from start-up and the first tunnel does not count
    // as kept by the refusals.
    const long baseline = statusKiB("VmRSS:");
    for (const std::size_t bytes : {std::size_t{200'000}, std::size_t{1u << 20},
                                    std::size_t{4u << 20}, std::size_t{15u << 20}}) {
        SCOPED_TRACE(bytes);
        // Half the bytes open and half close, so 200,000 bytes nest 100,000 levels deep.
        const auto file =
            home_.write("nested.yaml", std::string(bytes / 2, '[') + std::string(bytes / 2, ']'));
        // Reset only after the file is written, or building the document strings would count
        // towards the load's peak.
        resetPeak();
        const long before = statusKiB("VmRSS:");
        const auto start = std::chrono::steady_clock::now();
        const auto error = engine_->loadProfile(file);
        const auto took = std::chrono::steady_clock::now() - start;
        const long peakKiB = statusKiB("VmHWM:") - before;
        ASSERT_TRUE(error);
        EXPECT_NE(error->find("nests deeper than 64 levels"), std::string::npos) << *error;
        EXPECT_LT(took, 30s) << "only a hang; the refusal's time is a bench/core_hostile figure";
        EXPECT_LT(peakKiB, 64 * 1024) << "KiB above the resident size before the load";
        EXPECT_TRUE(carriesTraffic(port_, origin.port())) << "the previous profile still serves";
    }
    EXPECT_LT(statusKiB("VmRSS:") - baseline, 16 * 1024) << "KiB kept after the refusals";
}

TEST_F(HostileProfileTest, StartUpLineReportsTheOpenFileLimit) {
    // Subscribing comes before startService so that the start-up line cannot be missed.
    const auto logs = engine_->subscribeLogs(LogLevel::Info);
    ASSERT_FALSE(engine_->startService());
    std::string found;
    for (int i = 0; i < 10 && found.empty(); ++i) {
        auto next = asio::co_spawn(engine_->executor(), logs->next(), asio::use_future);
        // Checked before get(), which would otherwise block for as long as no entry came.
        ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
        const auto entry = next.get();
        ASSERT_TRUE(entry);
        if (entry->payload.find("open-file limit") != std::string::npos)
            found = entry->payload;
    }
    // The engine runs in this process, so a limit it raised shows up here.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    EXPECT_EQ(limit.rlim_cur, limit.rlim_max) << "raised to the hard limit";
    EXPECT_NE(found.find("open-file limit " + std::to_string(limit.rlim_cur)), std::string::npos)
        << found;
}

}  // namespace
