/*
 * Starts and stops the programs that the protocol tests talk to, and supplies the folders, files,
 * ports and hashes around them. A child runs in its own process group with its output in a log
 * file, which lets the destructor stop its helpers as well. Starting a child says nothing about
 * whether it works: callers pair waitForTcp with running() to learn that.
 */
#include "peers.h"
#include "free_port.h"

#include <openssl/evp.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace testpeers {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "orvane-proto-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `tmpl` holds the real name afterwards.
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The overload with an error code, because a destructor must not throw.
    fs::remove_all(path_, ec);
}

void writeFile(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
}

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

ChildProcess::ChildProcess(std::vector<std::string> argv, const fs::path& logFile) {
    std::vector<char*> args;
    // The pointers lead into `argv`, which lives until after the fork; the child execs from its
    // own copy.
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        // Ends the server if the thread that forked it dies, even when no destructor runs.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        setpgid(0, 0);
        const int fd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0)
            dup2(null, 0);
        execvp(args[0], args.data());
        // Reached only if execvp failed; _exit skips the parent's exit handlers and buffered
        // output.
        _exit(127);
    }
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
}

bool ChildProcess::running() {
    if (pid_ <= 0)
        return false;
    int status = 0;
    // waitpid also reaps the child, after which its number may be reused, so pid_ is cleared and
    // not signalled again.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

ChildProcess::~ChildProcess() {
    if (!running())
        return;
    // The whole group: some servers fork helpers.
    kill(-pid_, SIGTERM);
    // Reaches the child even if it hasn't got as far as setpgid and has no group yet.
    kill(pid_, SIGTERM);
    // Up to 40 waits of 50 ms, about 2 seconds, for a clean exit before SIGKILL.
    for (int i = 0; i < 40; ++i) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            kill(-pid_, SIGKILL);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
}

std::uint16_t freePort() {
    return testsupport::freePort();
}

bool waitForTcp(std::uint16_t port, std::chrono::milliseconds limit) {
    namespace asio = boost::asio;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        asio::io_context io;
        asio::ip::tcp::socket s(io);
        boost::system::error_code ec;
        s.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
        if (!ec)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return false;
}

bool haveProgram(const std::string& name) {
    return run("command -v " + name + " >/dev/null 2>&1") == 0;
}

int run(const std::string& command) {
    const int rc = std::system(command.c_str());
    // A command ended by a signal has no exit code and gives -1.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string sha256Hex(const std::string& data) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        // High half first: the byte 0x3F becomes "3f".
        out.push_back(kHex[d[i] >> 4]);
        out.push_back(kHex[d[i] & 15]);
    }
    return out;
}

}  // namespace testpeers
