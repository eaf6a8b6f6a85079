// The system's socket owner lookups on real loopback sockets: this test's own (TCP and UDP,
// IPv4, IPv6 and dual-stack) and those of a curl it starts, the way the mixed port sees its
// clients: by the client's address and the address it is connected or sends to.
#include "os/socket_owner.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

extern char** environ;

using namespace clash;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

namespace {

os::SocketQuery tcpQuery(const tcp::endpoint& local, const tcp::endpoint& remote) {
    return {Network::Tcp, local.address(), local.port(), remote.address(), remote.port()};
}

std::uint32_t ownerOf(const os::SocketQuery& q) {
    const auto owners = os::makeSystemSocketOwners();
    return owners->owners(std::span(&q, 1)).front();
}

const std::uint32_t kSelf = static_cast<std::uint32_t>(::getpid());

TEST(SocketOwner, TcpClientOfThisProcess) {
    asio::io_context io;
    tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket client(io);
    client.connect(listener.local_endpoint());
    tcp::socket accepted = listener.accept();
    // Named from the client's side it is the client's socket; from the other side, the
    // accepted one: both belong to this process.
    EXPECT_EQ(ownerOf(tcpQuery(client.local_endpoint(), listener.local_endpoint())), kSelf);
    EXPECT_EQ(ownerOf(tcpQuery(accepted.local_endpoint(), accepted.remote_endpoint())), kSelf);
    // A port nobody connects from.
    EXPECT_EQ(ownerOf(tcpQuery({client.local_endpoint().address(), 1}, listener.local_endpoint())),
              0u);
}

TEST(SocketOwner, TcpOverIpv6AndDualStack) {
    asio::io_context io;
    boost::system::error_code ec;
    tcp::acceptor listener(io);
    listener.open(tcp::v6(), ec);
    if (!ec)
        listener.set_option(asio::ip::v6_only(false), ec);
    if (!ec)
        listener.bind({asio::ip::address_v6::any(), 0}, ec);
    if (!ec)
        listener.listen(16, ec);
    if (ec)
        GTEST_SKIP() << "no IPv6 here: " << ec.message();
    const auto port = listener.local_endpoint().port();

    tcp::socket v6(io);
    v6.connect({asio::ip::make_address("::1"), port}, ec);
    if (ec)
        GTEST_SKIP() << "no IPv6 loopback: " << ec.message();
    EXPECT_EQ(ownerOf(tcpQuery(v6.local_endpoint(), {asio::ip::make_address("::1"), port})), kSelf);

    // An IPv6 socket that speaks IPv4 is found by its IPv4 addresses, as the core writes them.
    tcp::socket dual(io);
    dual.open(tcp::v6());
    dual.set_option(asio::ip::v6_only(false));
    dual.connect({asio::ip::make_address("::ffff:127.0.0.1"), port});
    const auto local = dual.local_endpoint();
    const auto mapped = local.address().to_v6();
    ASSERT_TRUE(mapped.is_v4_mapped());
    const tcp::endpoint plainLocal(asio::ip::make_address_v4(asio::ip::v4_mapped, mapped),
                                   local.port());
    EXPECT_EQ(ownerOf(tcpQuery(plainLocal, {asio::ip::make_address("127.0.0.1"), port})), kSelf);
}

TEST(SocketOwner, UdpSendersBoundToOneAddressOrToAll) {
    asio::io_context io;
    udp::socket relay(io, {asio::ip::make_address("127.0.0.1"), 0});
    for (const char* bind : {"127.0.0.1", "0.0.0.0"}) {
        SCOPED_TRACE(bind);
        udp::socket sender(io, {asio::ip::make_address(bind), 0});
        sender.send_to(asio::buffer("x", 1), relay.local_endpoint());
        // The relay sees the datagram come from 127.0.0.1 whatever the sender is bound to.
        const os::SocketQuery q{Network::Udp, asio::ip::make_address("127.0.0.1"),
                                sender.local_endpoint().port(), relay.local_endpoint().address(),
                                relay.local_endpoint().port()};
        EXPECT_EQ(ownerOf(q), kSelf);
    }
}

TEST(SocketOwner, AnotherProgramAndItsImage) {
    asio::io_context io;
    tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string url = "http://127.0.0.1:" + std::to_string(listener.local_endpoint().port());
    std::vector<std::string> args{"curl", "-s", "--max-time", "10", "-o", "/dev/null", url};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t curl = -1;
    if (::posix_spawnp(&curl, "curl", nullptr, nullptr, argv.data(), environ) != 0)
        GTEST_SKIP() << "curl is not installed";
    // curl's connection, held open unanswered while the test looks.
    tcp::socket accepted = listener.accept();
    const auto owners = os::makeSystemSocketOwners();
    const os::SocketQuery q = tcpQuery(accepted.remote_endpoint(), accepted.local_endpoint());
    // A batch answers each query: curl's socket and one that does not exist.
    const os::SocketQuery both[] = {q, tcpQuery({q.localIp, 1}, accepted.local_endpoint())};
    const auto pids = owners->owners(both);
    ::kill(curl, SIGKILL);
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_EQ(pids[0], static_cast<std::uint32_t>(curl));
    EXPECT_EQ(pids[1], 0u);

    // The image is read while the process runs; this one's own stands in for curl's.
    const ProcessInfo self = owners->image(kSelf);
    EXPECT_EQ(self.path, fs::canonical("/proc/self/exe").string());
    EXPECT_EQ(self.name, fs::canonical("/proc/self/exe").filename().string());
    ::waitpid(curl, nullptr, 0);
    EXPECT_EQ(owners->image(static_cast<std::uint32_t>(curl)).path, "") << "an ended process";
}

TEST(SocketOwner, NamesComparedAsThisSystemDoes) {
    EXPECT_TRUE(os::processNameMatches("curl", "curl"));
    EXPECT_FALSE(os::processNameMatches("curl", "Curl"));
    EXPECT_FALSE(os::processNameMatches("curl", "curl.exe"));
    EXPECT_FALSE(os::processNameMatches("", ""));
    EXPECT_TRUE(os::processPathMatches("/usr/bin/curl", "/usr/bin/curl"));
    EXPECT_FALSE(os::processPathMatches("/usr/bin/curl", "/usr/local/bin/curl"));
    EXPECT_EQ(os::fileNameOf("/usr/bin/curl"), "curl");
    EXPECT_EQ(os::fileNameOf("curl"), "curl");
}

}  // namespace
