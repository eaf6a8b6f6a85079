// For tests: Debian's unbound serving plain DNS, DNS over TLS and DNS over HTTPS for a few local
// names, with a certificate for "dns.test" and its own address from a certificate authority the
// test makes (trusted by pointing SSL_CERT_FILE at it). It can run inside a network namespace
// (a command such as "ip netns exec NAME" before it).
#pragma once

#include "free_port.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class UnboundServer {
public:
    struct Options {
        std::string address = "127.0.0.1";
        // 0: a free port on loopback, picked by start() (which tries again with others when
        // another program takes one first).
        std::uint16_t plain = 53, tls = 853, https = 443;
        std::vector<std::string> localData;  // "name. 300 IN A 10.0.0.1"
        std::vector<std::string> prefix;     // run before unbound and dig ({"ip", "netns", ...})
    };

    UnboundServer() = default;
    UnboundServer(const UnboundServer&) = delete;
    UnboundServer& operator=(const UnboundServer&) = delete;
    ~UnboundServer() { stop(); }

    // Empty when it serves, else why not (for a test to skip with).
    std::string start(const std::filesystem::path& dir, const Options& o) {
        if (run("command -v unbound || test -x /usr/sbin/unbound") != 0 ||
            run("command -v openssl") != 0 || run("command -v dig") != 0)
            return "unbound, openssl or dig is not installed";
        std::filesystem::create_directories(dir);
        dir_ = dir;
        const std::string d = dir.string();
        std::ofstream(dir / "san.cnf") << "subjectAltName=DNS:dns.test,IP:" << o.address << "\n";
        for (const std::string& step : {
                 "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=orvane-test-ca "
                 "-keyout " +
                     d + "/ca.key -out " + d + "/ca.pem",
                 "openssl req -newkey rsa:2048 -nodes -subj /CN=dns.test -keyout " + d +
                     "/server.key -out " + d + "/server.csr",
                 "openssl x509 -req -days 2 -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " +
                     d + "/ca.key -CAcreateserial -extfile " + d + "/san.cnf -out " + d +
                     "/server.pem",
             })
            if (run(step) != 0)
                return "cannot make a test certificate: " + step;
        for (int attempt = 0; attempt < 5; ++attempt) {
            Options chosen = o;
            for (std::uint16_t* port : {&chosen.plain, &chosen.tls, &chosen.https})
                if (*port == 0)
                    *port = testsupport::freePort();
            const std::string why = launch(chosen);
            if (why.empty()) {
                ports_ = chosen;
                return {};
            }
            stop();
            if (why != kPortTaken)
                return why;
        }
        return "unbound found no free ports (see " + d + "/unbound.log)";
    }

    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    std::filesystem::path caFile() const { return dir_ / "ca.pem"; }
    // The ports it serves on, once started.
    std::uint16_t plainPort() const { return ports_.plain; }
    std::uint16_t tlsPort() const { return ports_.tls; }
    std::uint16_t httpsPort() const { return ports_.https; }

private:
    static constexpr const char* kPortTaken = "a port was taken";

    static int run(const std::string& command) {
        return std::system((command + " >/dev/null 2>&1").c_str());
    }

    // Starts unbound on the chosen ports and waits until this process (not another server that
    // happens to hold a port) answers on all three transports.
    std::string launch(const Options& o) {
        const std::string d = dir_.string();
        std::ofstream conf(dir_ / "unbound.conf");
        conf << "server:\n";
        for (int port : {o.plain, o.tls, o.https})
            conf << "  interface: " << o.address << "@" << port << "\n";
        conf << "  tls-port: " << o.tls << "\n  https-port: " << o.https << "\n"
             << "  tls-service-key: " << d << "/server.key\n"
             << "  tls-service-pem: " << d << "/server.pem\n"
             << "  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n"
             << "  directory: " << d << "\n  pidfile: " << d << "/unbound.pid\n"
             << "  use-syslog: no\n  logfile: " << d << "/unbound.log\n  verbosity: 1\n"
             << "  do-ip6: no\n  access-control: 0.0.0.0/0 allow\n"
             << "  module-config: \"iterator\"\n  local-zone: \"test.\" static\n";
        for (const auto& data : o.localData)
            conf << "  local-data: \"" << data << "\"\n";
        conf << "remote-control:\n  control-enable: no\n";
        conf.close();
        std::vector<std::string> argv = o.prefix;
        for (const std::string& a : {std::string("unbound"), std::string("-d"), std::string("-c"),
                                     (dir_ / "unbound.conf").string()})
            argv.push_back(a);
        pid_ = ::fork();
        if (pid_ == 0) {
            std::vector<char*> args;
            for (auto& a : argv)
                args.push_back(a.data());
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        std::string dig;
        for (const auto& p : o.prefix)
            dig += p + " ";
        dig += "dig +short +time=1 +tries=1 @" + o.address + " dns.test";
        const std::vector<std::string> checks = {
            dig + " -p " + std::to_string(o.plain) + " | grep -q .",
            dig + " +tls -p " + std::to_string(o.tls) + " | grep -q .",
            dig + " +https -p " + std::to_string(o.https) + " | grep -q .",
        };
        std::size_t ready = 0;
        for (int i = 0; i < 200 && ready < checks.size(); ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                std::ifstream log(dir_ / "unbound.log");
                const std::string text((std::istreambuf_iterator<char>(log)), {});
                return text.find("Address already in use") != std::string::npos
                           ? kPortTaken
                           : "unbound stopped at start (see " + d + "/unbound.log)";
            }
            if (run(checks[ready]) == 0) {
                ++ready;
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return ready == checks.size() ? std::string()
                                      : "unbound did not answer (see " + d + "/unbound.log)";
    }

    std::filesystem::path dir_;
    Options ports_;
    pid_t pid_ = -1;
};

}  // namespace testsupport
