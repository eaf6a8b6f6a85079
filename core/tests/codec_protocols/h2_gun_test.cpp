// The h2 and grpc framing as the transports use it: H2Tunnel against nghttp2's own server
// session in memory (request head, large bodies both ways under flow control, the response's
// end, a reset), and gun messages against byte tables in every split.
#include "codec/gun.h"
#include "codec/h2_tunnel.h"
#include "hex.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <cstring>
#include <map>

namespace {

using clash::codec::H2Tunnel;

// nghttp2 as the server: answers the request with 200 and `answer`, collects the request
// body, and ends its response when the request ends (or resets the stream when asked).
class MemoryServer {
public:
    explicit MemoryServer(std::vector<std::uint8_t> answer) : answer_(std::move(answer)) {
        nghttp2_session_callbacks* cb = nullptr;
        nghttp2_session_callbacks_new(&cb);
        nghttp2_session_callbacks_set_on_header_callback(
            cb, [](nghttp2_session*, const nghttp2_frame*, const std::uint8_t* n, std::size_t nl,
                   const std::uint8_t* v, std::size_t vl, std::uint8_t, void* user) {
                static_cast<MemoryServer*>(user)->headers[std::string(n, n + nl)] =
                    std::string(v, v + vl);
                return 0;
            });
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
            cb, [](nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t* d,
                   std::size_t len, void* user) {
                auto* self = static_cast<MemoryServer*>(user);
                self->body.insert(self->body.end(), d, d + len);
                return 0;
            });
        nghttp2_session_callbacks_set_on_frame_recv_callback(
            cb, [](nghttp2_session* s, const nghttp2_frame* f, void* user) {
                auto* self = static_cast<MemoryServer*>(user);
                if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST)
                    self->respond(s, f->hd.stream_id);
                if ((f->hd.flags & NGHTTP2_FLAG_END_STREAM) && f->hd.stream_id > 0) {
                    self->requestEnded = true;
                    nghttp2_session_resume_data(s, f->hd.stream_id);
                }
                return 0;
            });
        nghttp2_session_server_new(&session_, cb, this);
        nghttp2_session_callbacks_del(cb);
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
    ~MemoryServer() { nghttp2_session_del(session_); }

    void receive(const std::vector<std::uint8_t>& in) {
        ASSERT_EQ(nghttp2_session_mem_recv(session_, in.data(), in.size()),
                  static_cast<ssize_t>(in.size()));
    }
    std::vector<std::uint8_t> output() {
        std::vector<std::uint8_t> out;
        for (;;) {
            const std::uint8_t* d = nullptr;
            const ssize_t n = nghttp2_session_mem_send(session_, &d);
            if (n <= 0)
                break;
            out.insert(out.end(), d, d + n);
        }
        return out;
    }
    void reset() { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, 1, NGHTTP2_CANCEL); }

    std::map<std::string, std::string> headers;
    std::vector<std::uint8_t> body;
    bool requestEnded = false;

private:
    void respond(nghttp2_session* s, std::int32_t id) {
        static const std::string status = ":status", ok = "200";
        nghttp2_nv nv = {reinterpret_cast<std::uint8_t*>(const_cast<char*>(status.data())),
                         reinterpret_cast<std::uint8_t*>(const_cast<char*>(ok.data())),
                         status.size(), ok.size(), NGHTTP2_NV_FLAG_NONE};
        nghttp2_data_provider p{};
        p.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t len,
                             std::uint32_t* flags, nghttp2_data_source*, void* user) -> ssize_t {
            auto* self = static_cast<MemoryServer*>(user);
            const std::size_t n = std::min(len, self->answer_.size() - self->sent_);
            std::memcpy(buf, self->answer_.data() + self->sent_, n);
            self->sent_ += n;
            if (self->sent_ == self->answer_.size()) {
                if (!self->requestEnded)
                    return n > 0 ? static_cast<ssize_t>(n) : ssize_t{NGHTTP2_ERR_DEFERRED};
                *flags |= NGHTTP2_DATA_FLAG_EOF;
            }
            return static_cast<ssize_t>(n);
        };
        nghttp2_submit_response(s, id, &nv, 1, &p);
    }

    nghttp2_session* session_ = nullptr;
    std::vector<std::uint8_t> answer_;
    std::size_t sent_ = 0;
};

std::vector<std::uint8_t> pattern(std::size_t n, int seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>(i * 131 + static_cast<std::size_t>(seed));
    return v;
}

}  // namespace

TEST(H2Tunnel, CarriesLargeBodiesBothWaysUnderFlowControl) {
    const auto download = pattern(9 * 1024 * 1024, 1);  // more than the receive window
    const auto upload = pattern(5 * 1024 * 1024, 2);    // more than the server's window
    MemoryServer server(download);
    H2Tunnel::Request request;
    request.method = "PUT";
    request.authority = "h2.example";
    request.path = "/h2";
    request.headers = {{"x-test", "1"}};
    H2Tunnel tunnel(request);

    std::vector<std::uint8_t> got;
    std::size_t uploaded = 0;
    for (int round = 0; round < 100000 && !tunnel.responseEnded(); ++round) {
        if (uploaded < upload.size() && tunnel.unsent() == 0) {
            const std::size_t n = std::min<std::size_t>(64 * 1024, upload.size() - uploaded);
            tunnel.send({upload.data() + uploaded, n});
            uploaded += n;
            if (uploaded == upload.size())
                tunnel.endRequest();
        }
        std::vector<std::uint8_t> out;
        tunnel.takeOutput(out);
        server.receive(out);
        ASSERT_TRUE(tunnel.receive(server.output()));
        // The reader takes a little at a time; the server waits for the window in between.
        std::uint8_t buf[100 * 1024];
        const std::size_t n = tunnel.take(buf, sizeof buf);
        got.insert(got.end(), buf, buf + n);
    }
    while (tunnel.available() > 0) {
        std::uint8_t buf[64 * 1024];
        const std::size_t n = tunnel.take(buf, sizeof buf);
        got.insert(got.end(), buf, buf + n);
    }
    EXPECT_TRUE(tunnel.responseEnded());
    EXPECT_FALSE(tunnel.failed());
    EXPECT_EQ(tunnel.status(), 200);
    EXPECT_EQ(server.headers[":method"], "PUT");
    EXPECT_EQ(server.headers[":path"], "/h2");
    EXPECT_EQ(server.headers[":authority"], "h2.example");
    EXPECT_EQ(server.headers["x-test"], "1");
    EXPECT_TRUE(server.body == upload);
    EXPECT_TRUE(got == download);
}

TEST(H2Tunnel, AResetOrGarbageFailsTheTunnel) {
    {
        MemoryServer server({});
        H2Tunnel tunnel(H2Tunnel::Request{});
        std::vector<std::uint8_t> out;
        tunnel.takeOutput(out);
        server.receive(out);
        server.reset();
        tunnel.receive(server.output());
        EXPECT_TRUE(tunnel.failed());
    }
    // Not HTTP/2: nghttp2 answers with GOAWAY, after which the tunnel is broken.
    H2Tunnel tunnel(H2Tunnel::Request{});
    tunnel.receive(bytesOf("HTTP/1.1 400 Bad Request\r\n\r\n"));
    std::vector<std::uint8_t> out;
    tunnel.takeOutput(out);
    EXPECT_TRUE(tunnel.failed());
}

TEST(Gun, HeadersAndMessagesInEverySplit) {
    const struct {
        std::uint32_t size;
        const char* hex;
    } rows[] = {
        {0, "00000000020a00"},     {5, "00000000070a05"},         {127, "00000000810a7f"},
        {128, "00000000830a8001"}, {65536, "00000100040a808004"},
    };
    for (const auto& row : rows) {
        std::uint8_t out[clash::codec::gun::kMaxHeaderSize];
        const std::size_t n = clash::codec::gun::writeHeader(out, row.size);
        EXPECT_EQ(toHex({out, out + n}), row.hex) << row.size;
    }

    // Three messages, one of them with a field other than 1 in front of the bytes.
    std::vector<std::uint8_t> wire;
    std::vector<std::uint8_t> expected;
    for (const std::size_t size : {300u, 0u, 20000u}) {
        const auto data = pattern(size, static_cast<int>(size));
        std::uint8_t h[clash::codec::gun::kMaxHeaderSize];
        const std::size_t n = clash::codec::gun::writeHeader(h, static_cast<std::uint32_t>(size));
        wire.insert(wire.end(), h, h + n);
        wire.insert(wire.end(), data.begin(), data.end());
        expected.insert(expected.end(), data.begin(), data.end());
    }
    const auto extra = fromHex(
        "000000000a"
        "1003"
        "1a03616263"
        "0a01ff");  // varint, bytes, data
    wire.insert(wire.end(), extra.begin(), extra.end());
    expected.push_back(0xff);

    for (const std::size_t piece : {1u, 3u, 11u, 4096u, 100000u}) {
        clash::codec::gun::Reader reader;
        const auto got = takeApart(reader, wire, piece);
        ASSERT_FALSE(got.invalid) << "pieces of " << piece;
        EXPECT_EQ(got.data, expected) << "pieces of " << piece;
        EXPECT_TRUE(reader.atMessageBoundary());
    }
}

TEST(Gun, RefusesWhatIsNotAHunk) {
    const struct {
        const char* what;
        const char* hex;
    } rows[] = {
        {"compressed", "0100000002"},
        {"group wire type", "00000000020b00"},
        {"field longer than the message", "00000000030a05"},
        {"message ends inside a varint", "0000000002108a"},
        {"varint too long", "0000000009108080808080808001"},
        {"two-byte tag", "0000000003800100"},
    };
    for (const auto& row : rows) {
        clash::codec::gun::Reader reader;
        auto bytes = fromHex(row.hex);
        EXPECT_TRUE(reader.process(bytes.data(), bytes.size()).invalid) << row.what;
    }
}
