// Real peers for the engine's tests: a temporary home, nginx as the origin server (plain and
// TLS) on loopback, curl as the client.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path write(const std::string& name, const std::string& text) const;

private:
    std::filesystem::path path_;
};

// A port that was free a moment ago on 127.0.0.1.
int freePort();

struct CommandResult {
    int exitCode = -1;
    std::string out;  // stdout and stderr together
};
CommandResult run(const std::string& command);

// nginx serving `root` over HTTP and HTTPS (self-signed "localhost") on loopback.
class Nginx {
public:
    explicit Nginx(const std::filesystem::path& root);
    ~Nginx();
    bool ok() const { return pid_ > 0; }
    int httpPort() const { return httpPort_; }
    int httpsPort() const { return httpsPort_; }

private:
    TempDir dir_;
    int httpPort_ = 0, httpsPort_ = 0;
    int pid_ = -1;
};

std::string randomBytes(std::size_t n, unsigned seed);
std::string readFile(const std::filesystem::path& p);

// Waits until something accepts on 127.0.0.1:port.
bool waitForPort(int port, int timeoutMs = 5000);

}  // namespace testing_support
