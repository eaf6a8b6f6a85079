// The core under load and hostile input, tried from outside. The engine and its controller run
// in a child process started under a soft open-file limit of 1,024 (the core raises it itself);
// this process drives them over loopback only and prints:
//  - load: 1,000 concurrent tunnels (SOCKS5 and CONNECT alternating), 64 KiB echoed through each;
//  - soak: short requests and 4 MiB downloads through the mixed port for N seconds (the first
//    argument, default 60), with the core's resident memory at the start, its peak and the end;
//  - hostile profiles pushed with PUT /configs (nested brackets of 0.2, 1, 4 and 15 MB, an alias
//    bomb, a long flat list, deep indentation): the time to the refusal and the core's peak
//    resident memory above what it held before, and whether the old profile still serves.
#include "controller/controller.h"
#include "core_support/peers.h"
#include "load/tunnel_peers.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/resource.h>
#include <cstdio>
#include <random>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using bench::Clock;
using namespace std::chrono_literals;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using tunnel_peers::EchoOrigin;
using tunnel_peers::echoThrough;
using tunnel_peers::openTunnel;

// The field is passed with its colon, as in "VmHWM:", and must begin the line. atol skips the
// blanks after it and stops at the unit, so "VmHWM:   20480 kB" gives 20480. Returns -1 if the
// file cannot be read or has no such line.
long statusKiB(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0)
            return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

double mib(long kib) {
    return static_cast<double>(kib) / 1024.0;
}

// What the parent needs to reach the child. It owns nothing by itself: main has to stop the
// process and remove the home directory.
struct Core {
    pid_t pid = -1;
    int mixedPort = 0;
    int controllerPort = 0;
    bench::fs::path home;
};

// The engine and the controller in a child process whose soft open-file limit is 1,024.
// Forked before this process starts any thread.
Core startCore() {
    // Ports and directory are chosen before the fork, so parent and child both know them without
    // having to talk to each other.
    Core c;
    c.mixedPort = bench::freePort();
    c.controllerPort = bench::freePort();
    c.home = bench::makeTempDir("hostile");
    // A temporary stream, closed at the end of the statement. Were it still open at the fork, both
    // processes would hold a copy of its unwritten buffer.
    std::ofstream(c.home / "config.yaml")
        << "mixed-port: " << c.mixedPort << "\nlog-level: silent\nmode: Rule\n";
    std::ofstream(c.home / "good.yaml") << "proxies: []\nrules:\n  - MATCH,DIRECT\n";
    // The parent returns at once with the child's pid; everything below runs in the child, which
    // never returns to main.
    c.pid = ::fork();
    if (c.pid != 0)
        return c;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Only the soft limit is lowered, which leaves room to raise it again up to the hard limit.
    // The min is needed because a soft limit above the hard one is refused.
    limit.rlim_cur = std::min<rlim_t>(1024, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    auto engine = clash::makeEngine();
    engine->setHomeDir(c.home);
    // A result that tests true means failure and carries the message. The child then leaves with
    // _exit, which skips exit handlers and stdio buffers inherited from the parent; the parent
    // notices through the port that never opens.
    if (auto e = engine->startService()) {
        std::fprintf(stderr, "core: %s\n", e->c_str());
        ::_exit(1);
    }
    if (auto e = engine->loadProfile(c.home / "good.yaml")) {
        std::fprintf(stderr, "core: %s\n", e->c_str());
        ::_exit(1);
    }
    // Started last, after the profile is loaded, so an answering controller means that good.yaml
    // is already in place. The object lives on this stack frame, which the endless loop below
    // keeps alive.
    clash::controller::Controller controller(engine);
    controller.start(
        {asio::ip::address_v4::loopback(), static_cast<unsigned short>(c.controllerPort)});
    // pause() returns after a handled signal, hence the loop.
    for (;;)
        ::pause();
}

// PUT /configs with a profile path; the status and the time it took.
std::pair<int, double> putProfile(const Core& c, const bench::fs::path& file) {
    // Each call uses a new connection, and connecting is done before the clock starts.
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(c.controllerPort)});
    http::request<http::string_body> req{http::verb::put, "/configs?force=true", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(c.controllerPort));
    req.set(http::field::content_type, "application/json");
    // The path goes into the JSON text as it is, so it must hold no quote or backslash.
    req.body() = "{\"path\":\"" + file.string() + "\"}";
    req.prepare_payload();
    // Measured from sending the request to having the whole answer, so the time the core spends on
    // the profile before it answers is included.
    const auto start = Clock::now();
    http::write(s, req);
    beast::flat_buffer b;
    http::response<http::string_body> res;
    http::read(s, b, res);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return {res.result_int(), ms};
}

// A loopback HTTP origin: /bulk answers 4 MiB, anything else 64 bytes. A thread per connection.
class HttpOrigin {
public:
    // 4,194,304 bytes, which must stay below the 8 MiB body limit set in soakClient.
    static constexpr std::size_t kBulk = 4u << 20;
    HttpOrigin() : acceptor_(ioc_, {asio::ip::address_v4::loopback(), 0}) {
        acceptor_.listen(1024);
        // Started in the constructor body, when the members are all initialised, including those
        // declared after thread_. Calls are blocking, so the io_context is never run.
        thread_ = std::thread([this] {
            for (;;) {
                tcp::socket s(ioc_);
                boost::system::error_code ec;
                acceptor_.accept(s, ec);
                if (ec)
                    return;
                std::lock_guard lock(mutex_);
                // The socket moves into the worker, which owns it from then on and closes it when
                // serve() returns. The lambda is mutable because serve() takes a non-const
                // reference.
                workers_.emplace_back([this, s = std::move(s)]() mutable { serve(s); });
            }
        });
    }
    // The accept thread is joined first so that workers_ can no longer grow while it is walked. A
    // worker leaves serve() when its peer closes or fails, so these joins wait for as long as the
    // core keeps a connection open; main therefore stops the core before this object goes out of
    // scope.
    ~HttpOrigin() {
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the blocking accept
        thread_.join();
        std::lock_guard lock(mutex_);
        for (auto& w : workers_)
            w.join();
    }
    int port() const { return acceptor_.local_endpoint().port(); }

private:
    void serve(tcp::socket& s) {
        // Declared outside the loop because it may already hold the start of the next request on
        // the same connection.
        beast::flat_buffer b;
        for (;;) {
            http::request<http::string_body> req;
            boost::system::error_code ec;
            http::read(s, b, req, ec);
            if (ec)
                return;
            http::response<http::string_body> res{http::status::ok, 11};
            // Comparing the end of the target matches both "/bulk" and an absolute URI that ends
            // in it.
            res.body() = req.target().ends_with("/bulk") ? bulk_ : small_;
            // Follows the client's choice on keeping the connection. prepare_payload then sets the
            // Content-Length, which tells the client where the answer ends while the connection
            // stays open.
            res.keep_alive(req.keep_alive());
            res.prepare_payload();
            http::write(s, res, ec);
            if (ec || !req.keep_alive())
                return;
        }
    }

    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
    // The worker threads share both bodies without a lock, which works because they are const.
    const std::string small_ = std::string(64, 's');
    const std::string bulk_ = std::string(kBulk, 'b');
};

// Opens `count` tunnels at once, holds them all, then echoes `bytes` through each: how many
// came through intact.
int concurrentTunnels(int count, int corePort, int originPort, std::size_t bytes) {
    asio::io_context ioc;
    // All sockets exist before the first coroutine starts, because the coroutines refer to
    // elements of this vector and it must not reallocate under them.
    std::vector<tcp::socket> sockets;
    for (int i = 0; i < count; ++i)
        sockets.emplace_back(ioc);
    // Both vectors start at 0, so a tunnel that has not finished when the time is up counts as
    // failed.
    std::vector<char> open(static_cast<std::size_t>(count), 0);
    std::vector<char> intact(static_cast<std::size_t>(count), 0);
    for (int i = 0; i < count; ++i)
        asio::co_spawn(
            ioc,
            [&, i]() -> asio::awaitable<void> {
                // i is captured by value because the coroutine runs after the loop has moved on;
                // the other captures are references to locals that outlive both runs. The last
                // argument alternates between even and odd tunnels.
                open[i] = co_await openTunnel(sockets[i], corePort, originPort, i % 2 == 0);
            },
            asio::detached);
    // Returns when all attempts are done or after 30 seconds, whichever comes first. The context
    // must be restarted before it can run again. An attempt still pending continues during the
    // second run but is given no echo, so it is counted as failed.
    ioc.run_for(30s);
    ioc.restart();
    for (int i = 0; i < count; ++i) {
        if (!open[i])
            continue;
        asio::co_spawn(
            ioc,
            [&, i]() -> asio::awaitable<void> {
                // Seeding with the index gives each tunnel its own repeatable payload, so bytes
                // that ended up in another tunnel would not match what was sent there.
                std::mt19937 rng(static_cast<unsigned>(i));
                std::string payload(bytes, '\0');
                for (char& ch : payload)
                    ch = static_cast<char>(rng());
                intact[i] = co_await echoThrough(sockets[i], payload);
            },
            asio::detached);
    }
    ioc.run_for(60s);
    int ok = 0;
    for (char v : intact)
        ok += v ? 1 : 0;
    return ok;
}

// The eight clients add to these at the same time, hence the atomics. main reads them after
// joining the clients, so the totals belong together.
struct SoakFigures {
    std::atomic<long> shortOk{0}, bulkOk{0}, failed{0};
    std::atomic<std::uint64_t> bytes{0};
};

// One client of the soak: absolute-URI requests through the mixed port on a kept-alive
// connection, every 12th a bulk download; reconnects after a failure.
void soakClient(int corePort, int originPort, Clock::time_point until, SoakFigures& f) {
    asio::io_context ioc;
    const std::string base = "http://127.0.0.1:" + std::to_string(originPort);
    // Counts across reconnects, so the rhythm of 11 short requests and then one bulk download goes
    // on after a failure.
    long n = 0;
    while (Clock::now() < until) {
        tcp::socket s(ioc);
        boost::system::error_code ec;
        s.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(corePort)}, ec);
        if (ec) {
            ++f.failed;
            // Keeps a port that refuses at once from turning this loop into a busy spin with a
            // huge failure count.
            std::this_thread::sleep_for(10ms);
            continue;
        }
        beast::flat_buffer b;
        // The deadline is checked between requests, so one already sent is completed and may end a
        // little after it.
        while (Clock::now() < until) {
            const bool bulk = ++n % 12 == 0;
            http::request<http::empty_body> req{http::verb::get, base + (bulk ? "/bulk" : "/s"),
                                                11};
            req.set(http::field::host, "127.0.0.1:" + std::to_string(originPort));
            http::write(s, req, ec);
            // A parser takes a single message, so each response needs a new one. The limit is
            // raised to 8 MiB to leave room for the 4 MiB download.
            http::response_parser<http::string_body> parser;
            parser.body_limit(8u << 20);
            if (!ec)
                http::read(s, b, parser, ec);
            // A failed write skips the read and lands here too; the short-circuit keeps the parser
            // from being asked for a status it never received.
            if (ec || parser.get().result_int() != 200) {
                ++f.failed;
                // Leaves the inner loop and drops the socket, because after an error the position
                // in the stream is unknown.
                break;
            }
            f.bytes += parser.get().body().size();
            ++(bulk ? f.bulkOk : f.shortOk);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering makes each result appear as soon as it is printed, even when stdout is a
    // pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Text that is not a number becomes 0 and is raised to 1 second.
    const int soakSeconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    Core core = startCore();  // before any thread of ours
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    // This process holds both the client ends and the origin ends of the 1,000 tunnels, about
    // 2,000 descriptors, so it needs more than a common soft limit. Done after the fork, so the
    // child does not inherit it.
    own.rlim_cur = own.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &own);
    if (!bench::waitForPort(core.mixedPort) || !bench::waitForPort(core.controllerPort)) {
        std::fprintf(stderr, "the core did not start\n");
        bench::stop(core.pid);
        return 1;
    }
    {
        // Read once both ports answer, so the line shows the limit after the core's own start-up.
        std::ifstream limits("/proc/" + std::to_string(core.pid) + "/limits");
        std::string line;
        while (std::getline(limits, line))
            if (line.rfind("Max open files", 0) == 0)
                std::printf("core started with soft limit 1024; now: %s\n", line.c_str());
    }

    // Load.
    EchoOrigin echo;
    const auto loadStart = Clock::now();
    const int intact = concurrentTunnels(1000, core.mixedPort, echo.port(), 64 * 1024);
    std::printf(
        "\nload: 1000 concurrent tunnels (SOCKS5/CONNECT), 64 KiB echoed each: "
        "%d ok, %d failed, %.2f s\n",
        intact, 1000 - intact, std::chrono::duration<double>(Clock::now() - loadStart).count());

    // Soak.
    HttpOrigin origin;
    // Gives the core a second to let go of the closed tunnels before the starting memory is read.
    std::this_thread::sleep_for(1s);
    const long startKiB = bench::rssKiB(core.pid);
    SoakFigures f;
    long peakKiB = startKiB;
    const auto until = Clock::now() + std::chrono::seconds(soakSeconds);
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i)
        clients.emplace_back([&] { soakClient(core.mixedPort, origin.port(), until, f); });
    while (Clock::now() < until) {
        // The peak is the highest of samples taken every 250 ms, so a shorter spike can go unseen.
        std::this_thread::sleep_for(250ms);
        peakKiB = std::max(peakKiB, bench::rssKiB(core.pid));
    }
    for (auto& t : clients)
        t.join();
    std::this_thread::sleep_for(2s);
    const long endKiB = bench::rssKiB(core.pid);
    std::printf(
        "\nsoak: %d s, 8 clients: %ld short requests, %ld bulk downloads (4 MiB), "
        "%ld failed, %.2f GiB\n",
        soakSeconds, f.shortOk.load(), f.bulkOk.load(), f.failed.load(),
        static_cast<double>(f.bytes.load()) / (1u << 30));
    std::printf("      core memory: start %.1f MiB, peak %.1f MiB, end %.1f MiB\n", mib(startKiB),
                mib(peakKiB), mib(endKiB));

    // Hostile profiles.
    struct Hostile {
        std::string name;
        std::string text;
    };
    std::vector<Hostile> cases;
    // Half the bytes open and half close: the 200 KB case is 100,000 levels deep.
    for (const std::size_t bytes : {std::size_t{200'000}, std::size_t{1'000'000},
                                    std::size_t{4'000'000}, std::size_t{15'000'000}})
        cases.push_back({"nested [ " + std::to_string(bytes / 1000) + " KB",
                         std::string(bytes / 2, '[') + std::string(bytes / 2, ']')});
    {
        // a0 has 10 items and each later list names the previous one 10 times, so a1 stands for
        // 100 items and a9 for 10^10, from a text of less than 1 KB.
        std::string t = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
        for (int i = 1; i < 10; ++i) {
            t += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
            for (int j = 0; j < 10; ++j)
                t += (j ? ", *a" : "*a") + std::to_string(i - 1);
            t += "]\n";
        }
        cases.push_back({"alias bomb (10^10 nodes)", t});
        std::string flat = "rules: [";
        for (int i = 0; i < 4'000'000; ++i)
            flat += "x,";
        cases.push_back({"flat [x,x,...] 8 MB", flat + "x]\n"});
        std::string deep;
        // Level i is indented by i spaces, which adds up to about 2 MB of text, nearly all of it
        // blanks.
        for (int i = 0; i < 2000; ++i)
            deep += std::string(static_cast<std::size_t>(i), ' ') + "a:\n";
        cases.push_back({"indented 2000 levels", deep + "x\n"});
    }
    std::printf("\nhostile profiles (PUT /configs; peak = core's resident peak above before):\n");
    std::printf("  %-26s %8s %10s %10s %10s %s\n", "profile", "status", "time ms", "peak MiB",
                "after MiB", "old profile serves");
    for (const auto& c : cases) {
        const auto file = core.home / "hostile.yaml";
        std::ofstream(file, std::ios::binary) << c.text;
        // On Linux, writing 5 here resets the peak resident size to the current one. Without it
        // VmHWM would still show the highest peak of an earlier case.
        std::ofstream("/proc/" + std::to_string(core.pid) + "/clear_refs") << "5";
        const long before = bench::rssKiB(core.pid);
        const auto [status, ms] = putProfile(core, file);
        // Read before the probe tunnel below, so that the tunnel's own memory is not charged to
        // the profile.
        const long peak = statusKiB(core.pid, "VmHWM:") - before;
        const long after = bench::rssKiB(core.pid) - before;
        // One tunnel with 1 KiB echoed through the mixed port shows whether traffic still passes
        // after the push.
        const bool serves = concurrentTunnels(1, core.mixedPort, echo.port(), 1024) == 1;
        std::printf("  %-26s %8d %10.1f %10.1f %10.1f %s\n", c.name.c_str(), status, ms, mib(peak),
                    mib(after), serves ? "yes" : "NO");
    }
    // Has to come before the origins are destroyed at the end of main, since their threads may be
    // waiting on connections the core holds.
    bench::stop(core.pid);
    std::error_code ec;
    bench::fs::remove_all(core.home, ec);
    return 0;
}
