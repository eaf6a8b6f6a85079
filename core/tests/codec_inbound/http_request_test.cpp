/*
 * Checks how HTTP messages are read from a byte stream and how a proxy target is taken from a
 * request head. The feed helper hands a reader the text in pieces and reports how far it got; the
 * tests then look at that report, at the reader, or at both. Table tests repeat each row with
 * several piece sizes, so a result that depends on where a read happens to end shows up as a
 * failure. A reader is used for one message, so each run starts with a new one.
 */
#include "codec/http_request.h"

#include <gtest/gtest.h>

#include <string>

using namespace clash;

namespace {

// Feeds `text` in pieces of `step` bytes, as a socket would deliver it.
struct Fed {
    bool headDone = false;
    bool done = false;
    bool error = false;
    // Bytes the reader took, head and body together; what it left in the buffer is not counted.
    std::size_t consumed = 0;
};

// Keeps unread bytes in a buffer between calls, as the reader may take only part of what it is
// offered. The step must be above zero, or the text would never be used up. The loop ends when the
// message is complete, on a real error, or when the text is used up and the reader makes no more
// progress.
Fed feed(HttpMessageReader& r, const std::string& text, std::size_t step, bool eofAtEnd = false) {
    Fed f;
    std::string buf;
    std::size_t pos = 0;
    while (!r.done()) {
        if (pos < text.size()) {
            buf += text.substr(pos, step);
            pos += step;
        }
        boost::system::error_code ec;
        const std::size_t n = r.put(buf, ec);
        f.consumed += n;
        buf.erase(0, n);
        // Need-more only says that the message is incomplete so far, so it does not count as an
        // error.
        if (ec && !isNeedMore(ec)) {
            f.error = true;
            break;
        }
        // With the text used up, bytes may still be waiting in the buffer, so put() is called
        // again as long as it takes some and leaves some. Stopping right after the last piece
        // could miss a body left behind the head.
        if (pos >= text.size() && (n == 0 || buf.empty()) && !r.done()) {
            // End of input can itself complete a message whose body runs until the connection
            // closes.
            if (eofAtEnd) {
                r.putEof(ec);
                if (ec)
                    f.error = true;
            }
            break;
        }
    }
    // Read only now, because putEof() may just have completed the message.
    f.headDone = r.headDone();
    f.done = r.done();
    return f;
}

// The destination and origin are compared only when ok is true. The name becomes part of the
// test's name, so it must be unique in the table and hold only letters, digits and underscores.
struct TargetCase {
    const char* name;
    std::string request;
    bool ok;
    std::string destination;
    std::string origin;
};

class Targets : public ::testing::TestWithParam<TargetCase> {};

TEST_P(Targets, Parse) {
    const auto& c = GetParam();
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, c.request.size()}) {
        HttpMessageReader r(HttpMessageReader::Kind::Request, 8192, 1 << 20);
        const Fed f = feed(r, c.request, step);
        ASSERT_TRUE(f.headDone) << c.name << " step " << step;
        ProxyTarget t;
        EXPECT_EQ(parseProxyTarget(r.head(), t), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(t.destination.toString(), c.destination);
            EXPECT_EQ(t.originForm, c.origin);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Targets,
    ::testing::Values(
        TargetCase{"connect_domain",
                   "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", true,
                   "example.com:443", ""},
        TargetCase{"connect_ipv6", "CONNECT [::1]:8443 HTTP/1.1\r\n\r\n", true, "[::1]:8443", ""},
        TargetCase{"connect_ipv4", "CONNECT 10.1.2.3:22 HTTP/1.1\r\n\r\n", true, "10.1.2.3:22", ""},
        TargetCase{"connect_no_port", "CONNECT example.com HTTP/1.1\r\n\r\n", false, "", ""},
        TargetCase{"connect_port_zero", "CONNECT example.com:0 HTTP/1.1\r\n\r\n", false, "", ""},
        TargetCase{"connect_port_too_big", "CONNECT example.com:70000 HTTP/1.1\r\n\r\n", false, "",
                   ""},
        TargetCase{"absolute",
                   "GET http://example.com/a/b?c=d HTTP/1.1\r\nHost: example.com\r\n\r\n", true,
                   "example.com:80", "/a/b?c=d"},
        TargetCase{"absolute_port", "GET http://Example.com:8080 HTTP/1.1\r\n\r\n", true,
                   "Example.com:8080", "/"},
        TargetCase{"absolute_query_only", "GET http://h.example?x=1 HTTP/1.1\r\n\r\n", true,
                   "h.example:80", "/?x=1"},
        TargetCase{"absolute_userinfo", "GET http://user:pw@h.example/ HTTP/1.1\r\n\r\n", true,
                   "h.example:80", "/"},
        TargetCase{"absolute_ipv6", "GET http://[::1]:81/x HTTP/1.1\r\n\r\n", true, "[::1]:81",
                   "/x"},
        TargetCase{"absolute_fragment_dropped", "GET http://h.example/p#frag HTTP/1.1\r\n\r\n",
                   true, "h.example:80", "/p"},
        TargetCase{"origin_form", "GET /index.html HTTP/1.1\r\nHost: example.com\r\n\r\n", false,
                   "", ""},
        TargetCase{"https_uri", "GET https://example.com/ HTTP/1.1\r\n\r\n", false, "", ""},
        TargetCase{"bad_host_chars", "GET http://exa%20mple.com/ HTTP/1.1\r\n\r\n", false, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpRequestReader, RejectsGarbageAndOversizedHeads) {
    {
        HttpMessageReader r(HttpMessageReader::Kind::Request, 8192, 1 << 20);
        EXPECT_TRUE(feed(r, "\x16\x03\x01\x02\x00garbage\r\n\r\n", 64).error);
    }
    {
        HttpMessageReader r(HttpMessageReader::Kind::Request, 1024, 1 << 20);
        // The head is over 4000 bytes against a limit of 1024, so the text passes the limit with
        // its third piece of 512.
        const std::string big =
            "GET http://a.example/ HTTP/1.1\r\nX-Big: " + std::string(4000, 'x') + "\r\n\r\n";
        EXPECT_TRUE(feed(r, big, 512).error);
    }
    {
        // The declared body of 11 bytes is one more than the limit of 10.
        HttpMessageReader r(HttpMessageReader::Kind::Request, 8192, 10);
        EXPECT_TRUE(feed(r,
                         "POST http://a.example/ HTTP/1.1\r\nContent-Length: 11\r\n\r\nhello world",
                         4096)
                        .error);
    }
}

// HTTP/1.1 keeps the connection unless told to close it, HTTP/1.0 closes it unless told to keep
// it; the rows cover each default and its override.
TEST(HttpRequestReader, KeepAliveFollowsVersionAndConnection) {
    struct Case {
        std::string text;
        bool keepAlive;
    } cases[] = {
        {"GET http://a/ HTTP/1.1\r\n\r\n", true},
        {"GET http://a/ HTTP/1.1\r\nConnection: close\r\n\r\n", false},
        {"GET http://a/ HTTP/1.0\r\n\r\n", false},
        {"GET http://a/ HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
    };
    for (const auto& c : cases) {
        HttpMessageReader r(HttpMessageReader::Kind::Request, 8192, 1 << 20);
        ASSERT_TRUE(feed(r, c.text, 3).headDone);
        EXPECT_EQ(r.head().keepAlive, c.keepAlive) << c.text;
    }
}

// The target passed in replaces the absolute URI, both Proxy- fields go, and a Connection field is
// added at the end. The whole text is compared, so the order of the kept fields counts too.
TEST(HttpRequestReader, ForwardHeadDropsProxyFields) {
    HttpMessageReader r(HttpMessageReader::Kind::Request, 8192, 1 << 20);
    ASSERT_TRUE(
        feed(
            r,
            "GET http://a.example/x HTTP/1.1\r\nHost: a.example\r\nProxy-Connection: keep-alive\r\n"
            "Proxy-Authorization: Basic Zm9vOmJhcg==\r\nAccept: */*\r\n\r\n",
            5)
            .headDone);
    EXPECT_EQ(
        forwardHead(r.head(), "/x"),
        "GET /x HTTP/1.1\r\nHost: a.example\r\nAccept: */*\r\nConnection: keep-alive\r\n\r\n");
}

// The text is fed as one piece, so the second request is already in the buffer when the first one
// ends. The head has 46 bytes and the body 5, so 51 are consumed.
TEST(HttpRequestReader, BodyBytesAreCountedNotKept) {
    const std::string head = "POST http://a/ HTTP/1.1\r\nContent-Length: 5\r\n\r\n";
    const std::string text = head + "hello" + "GET http://b/ HTTP/1.1\r\n\r\n";
    HttpMessageReader r(HttpMessageReader::Kind::Request, 8192, 1 << 20);
    const Fed f = feed(r, text, text.size());
    EXPECT_TRUE(f.done);
    EXPECT_EQ(f.consumed, head.size() + 5);  // the pipelined request is left for the next reader
}

// The eof flag makes feed() report the end of input after the text. The keepAlive value is
// compared only when done is true.
struct FrameCase {
    const char* name;
    std::string text;
    bool eof;
    bool done;
    bool keepAlive;
};

class ResponseFraming : public ::testing::TestWithParam<FrameCase> {};

// A complete response must be consumed to its last byte, chunk extension and closing zero chunk
// included. The until_eof row is HTTP/1.1 without a close field and still gives no keep-alive, as
// only closing the connection ends its body. The truncated row promises 10 bytes and brings 3, so
// the end of input must not make it done.
TEST_P(ResponseFraming, FindsTheEnd) {
    const auto& c = GetParam();
    for (std::size_t step : {std::size_t{1}, std::size_t{5}, c.text.size()}) {
        // The largest 64-bit value leaves the response body without a practical limit.
        HttpMessageReader r(HttpMessageReader::Kind::Response, 8192, UINT64_MAX);
        const Fed f = feed(r, c.text, step, c.eof);
        EXPECT_EQ(f.done, c.done) << c.name << " step " << step;
        if (c.done) {
            EXPECT_EQ(f.consumed, c.text.size()) << c.name;
            EXPECT_EQ(r.keepAlive(), c.keepAlive) << c.name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResponseFraming,
    ::testing::Values(
        FrameCase{"content_length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", false, true,
                  true},
        FrameCase{"chunked",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
                  "chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n",
                  false, true, true},
        FrameCase{"until_eof", "HTTP/1.1 200 OK\r\n\r\nsome bytes", true, true, false},
        FrameCase{"no_content", "HTTP/1.1 204 No Content\r\n\r\n", false, true, true},
        FrameCase{"close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx",
                  false, true, false},
        FrameCase{"truncated", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, false,
                  false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
