// The core started as a process of its own under the common soft open-file limit of 1,024: it
// raises the limit itself and carries 1,000 concurrent tunnels (SOCKS5 and HTTP CONNECT) with
// every byte intact. Under a hard limit too low for the load, it refuses clients cleanly
// instead of leaving them hanging, and serves again once descriptors are free.
#include "free_port.h"
#include "tunnel_peers.h"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace {

using testsupport::freePort;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Our process needs room for both ends of every tunnel it opens.
void raiseOwnLimit() {
    rlimit l{};
    ::getrlimit(RLIMIT_NOFILE, &l);
    l.rlim_cur = l.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &l);
}

// The core host in a child process, started with the given open-file limits.
class CoreChild {
public:
    CoreChild(rlim_t soft, rlim_t hard) {
        std::string dir = (fs::temp_directory_path() / "orvane-fdlimit-XXXXXX").string();
        if (::mkdtemp(dir.data()) == nullptr)
            return;
        home_ = dir;
        mixedPort_ = freePort();
        std::ofstream(home_ / "config.yaml")
            << "mixed-port: " << mixedPort_ << "\nmode: Rule\nlog-level: warning\n";
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            for (int fd : {in[0], in[1], out[0], out[1]})
                ::close(fd);
            const rlimit limit{soft, hard};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
                ::_exit(126);
            ::execl(CORE_HOST_PATH, CORE_HOST_PATH, home_.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        pollfd p{out[0], POLLIN, 0};
        std::string line;
        char c = 0;
        while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10'000) == 1 &&
               ::read(out[0], &c, 1) == 1)
            line += c;
        ::close(out[0]);
        if (!line.empty() && line.back() == '\n')
            controller_ = line.substr(0, line.size() - 1);
    }
    ~CoreChild() {
        if (stdin_ >= 0)
            ::close(stdin_);
        if (pid_ > 0) {
            for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(20ms);
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(home_, ec);
    }
    bool ok() const { return !controller_.empty(); }
    int mixedPort() const { return mixedPort_; }

    // The soft and hard "Max open files" the kernel reports for the child.
    std::pair<std::string, std::string> openFileLimit() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/limits");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("Max open files", 0) == 0) {
                std::istringstream fields(line.substr(14));
                std::string soft, hard;
                fields >> soft >> hard;
                return {soft, hard};
            }
        }
        return {};
    }

private:
    fs::path home_;
    int mixedPort_ = 0;
    pid_t pid_ = -1;
    int stdin_ = -1;
    std::string controller_;
};

using tunnel_peers::EchoOrigin;
using tunnel_peers::echoThrough;
using tunnel_peers::openTunnel;

struct Outcome {
    int opened = 0;
    int refused = 0;  // the attempt ended without a tunnel: refused, closed or reset
    int intact = 0;
};

// Opens `count` tunnels at once, holds them all open, then moves `bytes` through each.
Outcome runTunnels(int count, int corePort, int originPort, std::size_t bytes,
                   std::vector<int>* keep = nullptr) {
    asio::io_context ioc;
    std::vector<tcp::socket> sockets;
    sockets.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        sockets.emplace_back(ioc);
    // 0 while the attempt is under way, then 1 (a tunnel) or 2 (no tunnel). The bound only
    // catches an attempt left hanging.
    std::vector<char> open(static_cast<std::size_t>(count), 0);
    for (int i = 0; i < count; ++i)
        asio::co_spawn(
            ioc,
            [&, i]() -> asio::awaitable<void> {
                const bool ok = co_await openTunnel(sockets[i], corePort, originPort, i % 2 == 0);
                open[i] = ok ? 1 : 2;
            },
            asio::detached);
    ioc.run_for(60s);
    ioc.restart();
    Outcome out;
    std::vector<char> intact(static_cast<std::size_t>(count), 0);
    for (int i = 0; i < count; ++i) {
        if (open[i] == 2)
            ++out.refused;
        if (open[i] != 1)
            continue;
        ++out.opened;
        asio::co_spawn(
            ioc,
            [&, i]() -> asio::awaitable<void> {
                std::mt19937 rng(static_cast<unsigned>(i));
                std::string payload(bytes, '\0');
                for (char& c : payload)
                    c = static_cast<char>(rng());
                intact[i] = co_await echoThrough(sockets[i], payload);
            },
            asio::detached);
    }
    ioc.run_for(60s);
    for (char ok : intact)
        out.intact += ok ? 1 : 0;
    if (keep != nullptr)  // as plain descriptors: the sockets' io_context ends here
        for (int i = 0; i < count; ++i)
            if (open[i] == 1)
                keep->push_back(sockets[i].release());
    return out;
}

TEST(DescriptorLimit, ThousandTunnelsUnderTheCommonSoftLimit) {
    raiseOwnLimit();
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    ASSERT_GE(own.rlim_max, 4096u) << "the hard limit must allow the test's own 2,000 sockets";
    EchoOrigin origin;
    CoreChild core(1024, own.rlim_max);
    ASSERT_TRUE(core.ok());
    const auto [soft, hard] = core.openFileLimit();
    EXPECT_EQ(soft, hard) << "the core raises its soft limit to the hard one";
    EXPECT_EQ(soft, std::to_string(own.rlim_max));

    const auto out = runTunnels(1000, core.mixedPort(), origin.port(), 64 * 1024);
    EXPECT_EQ(out.opened, 1000);
    EXPECT_EQ(out.intact, 1000);
}

TEST(DescriptorLimit, RunningOutRefusesCleanlyAndRecovers) {
    raiseOwnLimit();
    EchoOrigin origin;
    CoreChild core(256, 256);  // room for about a hundred tunnels
    ASSERT_TRUE(core.ok());

    // 300 tunnels held open at once need about 600 descriptors: some attempts must fail. How
    // many open depends on how the burst interleaves with the core's accepts and dials (the
    // machine's cores); what may not vary is that every attempt ends, a tunnel or a clean
    // refusal, and that every tunnel that opened carries its bytes.
    std::vector<int> held;
    const auto crowded = runTunnels(300, core.mixedPort(), origin.port(), 1024, &held);
    EXPECT_EQ(crowded.opened + crowded.refused, 300) << "attempts left hanging";
    EXPECT_GT(crowded.refused, 0) << "the limit was reached";
    EXPECT_EQ(crowded.intact, crowded.opened) << "tunnels that opened carry their bytes";

    for (int fd : held)  // descriptors come back
        ::close(fd);
    std::this_thread::sleep_for(500ms);
    const auto after = runTunnels(50, core.mixedPort(), origin.port(), 1024);
    EXPECT_EQ(after.opened, 50) << "the listener still accepts";
    EXPECT_EQ(after.intact, 50);
    EXPECT_EQ(after.refused, 0);
}

}  // namespace
