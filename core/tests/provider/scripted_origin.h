// A loopback HTTP server whose answers a test sets per path and changes as it goes: a normal
// reply, a reply cut off before its body ends, or no reply at all. It counts the requests per
// path, so a test sees when a refresh went out.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testpeers {

class ScriptedOrigin {
public:
    enum class Mode { Whole, CutShort, Silent };
    struct Reply {
        int status = 200;
        std::string contentType = "text/plain";
        std::string body;
        Mode mode = Mode::Whole;
        std::string location;  // for redirects
    };

    ScriptedOrigin();
    ~ScriptedOrigin();
    ScriptedOrigin(const ScriptedOrigin&) = delete;
    ScriptedOrigin& operator=(const ScriptedOrigin&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;
    void set(const std::string& path, Reply reply);
    int hits(const std::string& path) const;

private:
    void serve(boost::asio::ip::tcp::socket socket);

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, Reply> replies_;
    std::map<std::string, int> hits_;
    std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> held_;  // silent ones
    std::thread thread_;
};

// The reply of a 200 with `body` as YAML.
ScriptedOrigin::Reply yamlReply(std::string body);

}  // namespace testpeers
