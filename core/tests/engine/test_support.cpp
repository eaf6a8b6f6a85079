/*
 * Gives the engine's tests scratch directories, shell commands and a real nginx child process. The
 * nginx fixture is built from the other helpers: it makes a certificate by running openssl, writes
 * its configuration into a temporary directory of its own, forks, and polls both ports until they
 * accept connections. If the certificate cannot be made or a port does not answer in time, pid_
 * ends as -1, and ok() tells the caller so.
 */
#include "test_support.h"
#include "free_port.h"

#include <boost/asio/connect.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace testing_support {

namespace fs = std::filesystem;

int freePort() {
    return testsupport::freePort();
}

TempDir::TempDir() {
    // mkdtemp replaces the X's in place, so the template must be a writable string, and path_ may
    // take it only afterwards.
    std::string tmpl = (fs::temp_directory_path() / "orvane-engine-XXXXXX").string();
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

fs::path TempDir::write(const std::string& name, const std::string& text) const {
    // A name may hold subdirectories: "a/b.txt" creates "a" before the file is opened.
    const fs::path p = path_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
}

CommandResult run(const std::string& command) {
    CommandResult r;
    // The redirection is appended as plain text, so in "a; b" it covers only b.
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return r;
    std::array<char, 4096> buf{};
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0)
        r.out.append(buf.data(), n);
    const int status = ::pclose(p);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen());
    return s;
}

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    // A missing file and an empty one both come back as an empty string.
    s << in.rdbuf();
    return s.str();
}

bool waitForPort(int port, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        boost::asio::io_context ioc;
        boost::asio::ip::tcp::socket s(ioc);
        boost::system::error_code ec;
        s.connect({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
        if (!ec)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

Nginx::Nginx(const fs::path& root) {
    const fs::path d = dir_.path();
    const auto gen = run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " +
                         (d / "key.pem").string() + " -out " + (d / "cert.pem").string() +
                         " -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost");
    if (gen.exitCode != 0)
        return;
    httpPort_ = freePort();
    httpsPort_ = freePort();
    fs::create_directories(d / "logs");
    std::ostringstream conf;
    // Started as root, nginx would hand its workers to an unprivileged user, who cannot enter a
    // directory made by mkdtemp.
    if (::geteuid() == 0)
        conf << "user root;\n";
    // "daemon off" keeps the forked process as the nginx master, so pid_ stays the process to
    // signal and to wait for.
    conf << "worker_processes 1;\ndaemon off;\nerror_log " << (d / "logs/error.log").string()
         << ";\npid " << (d / "nginx.pid").string()
         << ";\nevents { worker_connections 1024; }\nhttp {\n"
         << "  access_log off;\n  client_body_temp_path " << (d / "body").string() << ";\n"
         << "  proxy_temp_path " << (d / "proxy").string() << ";\n  fastcgi_temp_path "
         << (d / "fcgi").string() << ";\n  uwsgi_temp_path " << (d / "uwsgi").string()
         << ";\n  scgi_temp_path " << (d / "scgi").string() << ";\n  keepalive_requests 1000;\n"
         << "  server {\n    listen 127.0.0.1:" << httpPort_
         << ";\n    listen 127.0.0.1:" << httpsPort_ << " ssl;\n    ssl_certificate "
         << (d / "cert.pem").string() << ";\n    ssl_certificate_key " << (d / "key.pem").string()
         << ";\n    root " << root.string() << ";\n  }\n}\n";
    std::ofstream(d / "nginx.conf") << conf.str();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/usr/sbin/nginx", "nginx", "-p", d.c_str(), "-c", (d / "nginx.conf").c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    pid_ = pid;
    if (!waitForPort(httpPort_) || !waitForPort(httpsPort_)) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        // The child is already reaped here; -1 keeps the destructor from signalling its old
        // process id.
        pid_ = -1;
    }
}

Nginx::~Nginx() {
    // The wait must end before dir_ is destroyed, which happens after this body, because nginx
    // still uses files in it.
    if (pid_ > 0) {
        ::kill(pid_, SIGQUIT);
        ::waitpid(pid_, nullptr, 0);
    }
}

}  // namespace testing_support
