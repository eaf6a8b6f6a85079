// Real peers for protocol tests: temporary folders, child processes (Debian's servers) that are
// killed when the test ends, free loopback ports, and small helpers to run coroutines.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testpeers {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

void writeFile(const std::filesystem::path& file, const std::string& text);
std::string readFile(const std::filesystem::path& file);

// A child process with its output in `logFile`; SIGTERM, then SIGKILL, when destroyed.
class ChildProcess {
public:
    ChildProcess(std::vector<std::string> argv, const std::filesystem::path& logFile);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    bool running();
    int pid() const { return pid_; }

private:
    int pid_ = -1;
};

// A port that was free a moment ago on 127.0.0.1 (TCP and UDP both).
std::uint16_t freePort();
// Polls until something accepts on 127.0.0.1:port.
bool waitForTcp(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10));
bool haveProgram(const std::string& name);
// Runs a shell command (test set-up only: fixed strings and our own temporary paths).
int run(const std::string& command);
std::string sha256Hex(const std::string& data);

// Runs `aw` to completion on `io` and returns its value.
template <class T>
T runOn(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
    auto fut = boost::asio::co_spawn(io, std::move(aw), boost::asio::use_future);
    io.restart();
    io.run();
    return fut.get();
}

}  // namespace testpeers
