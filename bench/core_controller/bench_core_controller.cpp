// Prints controller figures for the built core library:
//  - start: from StartRust + StartService to the first 200 on GET / (one fresh process per
//    sample, since the library keeps one engine per process);
//  - GET /proxies with 2,000 proxies in 50 groups, over one kept-alive connection.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Strings go in as mutable char pointers, which is why the callers below keep a named std::string
// and pass its data() instead of a literal or c_str().
struct Exports {
    unsigned char (*setHomeDir)(char*) = nullptr;
    char* (*startRust)(char*) = nullptr;
    unsigned char (*startService)() = nullptr;
};

// The library handle is not closed, so the three pointers stay usable until the process ends.
Exports load() {
    // RTLD_NOW resolves the library's undefined functions here, so a missing one is reported
    // through dlerror() at load and not in the middle of a timed run.
    void* handle = dlopen(CLASH_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::cerr << dlerror() << "\n";
        std::exit(1);
    }
    Exports e;
    e.setHomeDir = reinterpret_cast<unsigned char (*)(char*)>(dlsym(handle, "SetHomeDir"));
    e.startRust = reinterpret_cast<char* (*)(char*)>(dlsym(handle, "StartRust"));
    e.startService = reinterpret_cast<unsigned char (*)()>(dlsym(handle, "StartService"));
    return e;
}

// Binding port 0 makes the kernel pick an unused port. The acceptor closes on return so that the
// core can bind the number itself; nothing holds the port in between.
unsigned short freePort() {
    asio::io_context ioc;
    tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

// The pid in the name keeps processes that run at the same time apart, and remove_all clears what
// an earlier process with the same pid may have left. The caller removes the directory when done.
fs::path makeHome(const std::string& tag) {
    const auto home =
        fs::temp_directory_path() / ("orvane-bench-" + tag + "-" + std::to_string(getpid()));
    fs::remove_all(home);
    fs::create_directories(home / "profiles");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the library is told about the directory.
    std::ofstream(home / "config.yaml") << "# settings\r\nmixed-port: " << freePort() << "\r\n";
    return home;
}

tcp::endpoint parseAddress(const std::string& address) {
    const auto colon = address.rfind(':');
    return {asio::ip::make_address(address.substr(0, colon)),
            static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))};
}

// One blocking connection, reused by each send() and closed with the object. ioc_ has to stay
// declared before socket_, which is built on it and must be destroyed first.
class Client {
public:
    // Throws when nothing listens yet; startOnce relies on that to retry.
    explicit Client(const std::string& address) : socket_(ioc_), host_(address) {
        socket_.connect(parseAddress(address));
    }
    http::response<http::string_body> send(http::verb verb, const std::string& target,
                                           const std::string& body = {}) {
        // 11 means HTTP/1.1, where a connection stays open by default, so the next send() can use
        // the same socket.
        http::request<http::string_body> request{verb, target, 11};
        request.set(http::field::host, host_);
        if (!body.empty()) {
            request.set(http::field::content_type, "application/json");
            request.body() = body;
        }
        // Derives Content-Length from the body, so it has to come after the body is set.
        request.prepare_payload();
        http::write(socket_, request);
        http::response<http::string_body> response;
        // The buffer is a member because a read may take in bytes beyond this response; they must
        // be there for the next one.
        http::read(socket_, buffer_, response);
        return response;
    }

private:
    asio::io_context ioc_;
    tcp::socket socket_;
    std::string host_;
    beast::flat_buffer buffer_;
};

// Takes the values by copy, so the caller's order is kept. The rank is rounded to the nearest
// index: 10 samples at p = 0.5 give 0.5 * 9 + 0.5 = 5, the sixth smallest, and 3 values give index
// 1, the middle one. The vector must not be empty, since size() - 1 would wrap around.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

// One sample in this (fresh) process: prints the milliseconds to the first 200.
int startOnce() {
    auto exports = load();
    auto home = makeHome("start").string();
    std::string requested = "127.0.0.1:" + std::to_string(freePort());
    // The clock starts after the library is loaded and the home directory written, so neither is
    // part of the figure.
    const auto begin = Clock::now();
    exports.setHomeDir(home.data());
    // The client connects to the address the library returns, not to the one requested.
    const std::string address = exports.startRust(requested.data());
    exports.startService();
    // There is no pause between attempts, so the figure is not rounded up to a polling interval. A
    // refused connection throws into the empty catch and an answer other than 200 falls through;
    // both lead to a new attempt on a new connection.
    for (;;) {
        try {
            Client client(address);
            if (client.send(http::verb::get, "/").result_int() == 200)
                break;
        } catch (const std::exception&) {
        }
    }
    const auto ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    // benchStart takes the first line of this process's stdout as the sample, so nothing else may
    // be printed before it.
    std::printf("%.3f\n", ms);
    fs::remove_all(home);
    return 0;
}

// Runs this same program once per sample and reads the number it prints. A child that prints
// nothing, for example because load() failed, adds no sample; the count in the result line shows
// how many were used.
void benchStart(const char* self) {
    std::vector<double> samples;
    for (int i = 0; i < 10; ++i) {
        FILE* pipe = popen((std::string(self) + " --start-once").c_str(), "r");
        if (!pipe)
            continue;
        char line[64] = {};
        if (std::fgets(line, sizeof line, pipe))
            samples.push_back(std::atof(line));
        // Waits for the child to exit, so samples never overlap and compete for the processor.
        pclose(pipe);
    }
    if (samples.empty())
        return;
    std::printf(
        "core start to 200 on GET /: p50 %.1f ms, max %.1f ms over %zu processes (target < 150 "
        "ms)\n",
        percentile(samples, 0.5), *std::max_element(samples.begin(), samples.end()),
        samples.size());
}

void benchProxies() {
    auto exports = load();
    const auto home = makeHome("proxies");
    {
        // The enclosing block closes the stream, so the whole profile is on disk before the core
        // is asked to load it.
        std::ofstream profile(home / "profiles" / "big.yaml");
        profile << "proxies:\n";
        for (int i = 0; i < 2000; ++i) {
            profile << "  - {name: \"node " << i
                    << "\", type: ss, server: 127.0.0.1, port: " << (20000 + i)
                    << ", cipher: aes-128-gcm, password: \"bench\", udp: true}\n";
        }
        profile << "proxy-groups:\n";
        for (int g = 0; g < 50; ++g) {
            profile << "  - name: \"group " << g << "\"\n    type: select\n    proxies:\n";
            // Group g lists nodes g * 40 to g * 40 + 39, so group 1 holds node 40 to node 79. 50
            // groups of 40 cover the 2,000 nodes with each node in exactly one group.
            for (int i = g * 40; i < g * 40 + 40; ++i)
                profile << "      - \"node " << i << "\"\n";
        }
        profile << "rules:\n  - MATCH,group 0\n";
    }
    auto homeText = home.string();
    exports.setHomeDir(homeText.data());
    std::string requested = "127.0.0.1:" + std::to_string(freePort());
    const std::string address = exports.startRust(requested.data());
    exports.startService();

    Client client(address);
    const auto load =
        client.send(http::verb::put, "/configs?force=false",
                    nlohmann::json{{"path", (home / "profiles" / "big.yaml").string()}}.dump());
    // Without this stop the timings below would describe a core that does not hold the 2,000
    // proxies.
    if (load.result_int() != 204) {
        std::printf("profile refused (%d): %s\n", load.result_int(), load.body().c_str());
        return;
    }
    // Three rounds, each timing GET /proxies as clients poll it (nothing changed in between,
    // 280 samples after 20 warm-up requests), and right after a selection change (so the listing
    // is written afresh). Then the same once every proxy has a delay result in its history.
    auto rounds = [&](const char* label) {
        std::vector<double> polledP50, freshP50;
        std::size_t bytes = 0;
        for (int round = 0; round < 3; ++round) {
            std::vector<double> polled, fresh;
            for (int i = 0; i < 300; ++i) {
                // The time covers the full round trip, including reading the whole body.
                const auto begin = Clock::now();
                const auto response = client.send(http::verb::get, "/proxies");
                if (i >= 20)
                    polled.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
                bytes = response.body().size();
            }
            // i % 40 stays within the members of group 0, and consecutive values differ even at
            // the wrap from 39 to 0, so each PUT after the first selects another node.
            for (int i = 0; i < 100; ++i) {
                client.send(http::verb::put, "/proxies/group%200",
                            nlohmann::json{{"name", "node " + std::to_string(i % 40)}}.dump());
                // The clock starts after the PUT has been answered, so the cost of the change
                // request itself is left out.
                const auto begin = Clock::now();
                client.send(http::verb::get, "/proxies");
                fresh.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
            }
            std::printf(
                "  round %d: polled p50 %.2f ms, p90 %.2f ms, p99 %.2f ms; after a change p50 %.2f "
                "ms, "
                "p90 %.2f ms\n",
                round + 1, percentile(polled, 0.5), percentile(polled, 0.9),
                percentile(polled, 0.99), percentile(fresh, 0.5), percentile(fresh, 0.9));
            // Keeps one median per round; the summary takes the median of the three, so one
            // disturbed round does not set the result.
            polledP50.push_back(percentile(polled, 0.5));
            freshP50.push_back(percentile(fresh, 0.5));
        }
        std::printf(
            "GET /proxies, 2000 proxies in 50 groups, %s (%zu bytes): median of 3 rounds: polled "
            "p50 %.2f ms, "
            "after a change p50 %.2f ms (target p50 < 3 ms)\n",
            label, bytes, percentile(polledP50, 0.5), percentile(freshP50, 0.5));
    };
    rounds("no delay history");

    // A failed delay test is recorded too (delay 0): the nodes point at loopback ports with
    // nothing behind them, so each test fails at once and every proxy gets two records.
    const auto deadUrl = "http%3A%2F%2F127.0.0.1%3A" + std::to_string(freePort()) + "%2F";
    // Requests go one after another over the same connection. The url value is percent-encoded so
    // that its own colons and slashes stay inside the query parameter.
    for (int pass = 0; pass < 2; ++pass)
        for (int i = 0; i < 2000; ++i)
            client.send(http::verb::get, "/proxies/node%20" + std::to_string(i) +
                                             "/delay?timeout=500&url=" + deadUrl);
    rounds("two delay records each");
    fs::remove_all(home);
}

}  // namespace

// With no argument this process only coordinates: it starts itself again through the shell, with
// --start-once for each start sample and with --proxies for the listing.
int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--start-once")
        return startOnce();
    if (argc > 1 && std::string(argv[1]) == "--proxies") {
        benchProxies();
        return 0;
    }
    benchStart(argv[0]);
    // The /proxies figure in its own process: this one has no library loaded.
    std::fflush(stdout);
    // The flush above keeps the start figure ahead of the child's output when stdout is a pipe or
    // a file. The exit status is 0 only if the child's was.
    return std::system((std::string(argv[0]) + " --proxies").c_str()) == 0 ? 0 : 1;
}
