// One HTTP/2 client connection carrying a single request stream both ways, as the h2 and grpc
// transports use it: the request body is the upload, the response body the download. nghttp2
// runs the framing from memory: the server's bytes go in through receive(), ours come out of
// takeOutput(), so this stays free of I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace clash::codec {

class H2Tunnel {
public:
    struct Request {
        std::string method = "POST";
        std::string scheme = "https";
        std::string authority;
        std::string path = "/";
        std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
    };

    // Our receive window (stream and connection): how much the server may send ahead of reads.
    static constexpr std::uint32_t kWindow = 4 * 1024 * 1024;

    explicit H2Tunnel(const Request& request);
    ~H2Tunnel();
    H2Tunnel(const H2Tunnel&) = delete;
    H2Tunnel& operator=(const H2Tunnel&) = delete;

    // The server's bytes; false once the connection is broken (then failed() is set).
    bool receive(std::span<const std::uint8_t> in);
    // Appends what is ready to go to the server (preface, settings, headers, data, window
    // updates, acknowledgements); false when nothing was.
    bool takeOutput(std::vector<std::uint8_t>& out);

    // Queues request body bytes; they go out as the server's window allows.
    void send(std::span<const std::uint8_t> data);
    std::size_t unsent() const { return outgoing_.size() - outgoingPos_; }
    // Ends the request body after what is queued.
    void endRequest();

    int status() const { return status_; }  // 0 until the response head arrives
    // A response (or trailer) field; empty when absent.
    std::string field(std::string_view name) const;
    // Response body received and not yet taken.
    std::size_t available() const { return inbox_.size() - inboxPos_; }
    // Takes up to `n` bytes of response body, opening the window by as much.
    std::size_t take(std::uint8_t* out, std::size_t n);
    bool responseEnded() const { return ended_; }
    bool failed() const { return failed_; }
    // Whether the connection has output pending or is still open for more.
    bool open() const { return !failed_ && !closed_; }

    struct SessionDeleter {
        void operator()(void* session) const;
    };

private:
    struct Callbacks;
    friend struct Callbacks;

    std::unique_ptr<void, SessionDeleter> session_;
    std::int32_t streamId_ = -1;
    std::vector<std::uint8_t> outgoing_;
    std::size_t outgoingPos_ = 0;
    bool endRequested_ = false;
    std::vector<std::uint8_t> inbox_;
    std::size_t inboxPos_ = 0;
    int status_ = 0;
    std::vector<std::pair<std::string, std::string>> fields_;
    bool ended_ = false;
    bool closed_ = false;
    bool failed_ = false;
};

}  // namespace clash::codec
