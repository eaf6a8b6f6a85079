/*
 * Checks both halves of opening a tunnel through an HTTP proxy: the text of the CONNECT request
 * and the reading of the answer. The answer parser says whether the head is complete, unfinished
 * or not valid HTTP. Once done, it gives the status code and the length of the head, so the tunnel
 * bytes that follow can be told apart.
 */
#include "codec/http_connect.h"
#include "hex.h"

#include <gtest/gtest.h>

using namespace clash;
using namespace clash::codec;

// Empty credentials leave out the Proxy-Authorization line. An IPv6 address is put in brackets,
// which keeps its colons apart from the one before the port.
TEST(HttpConnect, Requests) {
    Destination d;
    d.host = "example.com";
    d.port = 443;
    EXPECT_EQ(httpConnectRequest(d, "", ""),
              "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n");
    EXPECT_EQ(httpConnectRequest(d, "user", "pass"),
              "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n"
              "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n");
    Destination v6;
    v6.ip = boost::asio::ip::make_address("2001:db8::1");
    v6.port = 80;
    EXPECT_EQ(httpConnectRequest(v6, "", "").substr(0, 31), "CONNECT [2001:db8::1]:80 HTTP/1");
}

// The head is 37 + 16 + 2 = 55 bytes long, so the prefixes of 1 to 53 bytes all end inside it.
TEST(HttpConnect, ResponsesInPieces) {
    const std::string wire =
        "HTTP/1.1 200 Connection established\r\nProxy-Agent: x\r\n\r\nSSH-2.0-server";
    const auto bytes = bytesOf(wire);
    HttpConnectResponse r;
    std::size_t consumed = 0;
    // Offer a growing prefix, as a reader does.
    for (std::size_t n = 1; n < 54; ++n) {
        HttpConnectResponse fresh;
        EXPECT_EQ(fresh.feed({bytes.data(), n}, consumed), HttpConnectResponse::Status::NeedMore)
            << n;
    }
    ASSERT_EQ(r.feed(bytes, consumed), HttpConnectResponse::Status::Done);
    EXPECT_EQ(r.statusCode(), 200);
    EXPECT_EQ(wire.substr(consumed), "SSH-2.0-server");
}

// A refusal such as 407 is still Done, and the head ends the parse even when it announces a body.
// The row with zero bytes states its length, or the string would end at the first of them.
TEST(HttpConnect, StatusCodesAndJunk) {
    struct Row {
        std::string wire;
        HttpConnectResponse::Status status;
        int code;
    } rows[] = {
        {"HTTP/1.0 200 OK\r\n\r\n", HttpConnectResponse::Status::Done, 200},
        {"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 10\r\n\r\n",
         HttpConnectResponse::Status::Done, 407},
        {"HTTP/1.1 403 Forbidden\r\nTransfer-Encoding: chunked\r\n\r\n",
         HttpConnectResponse::Status::Done, 403},
        {"SSH-2.0-OpenSSH\r\n\r\n", HttpConnectResponse::Status::Invalid, 0},
        {std::string("\x05\x00\x00\x01", 4) + "\r\n\r\n", HttpConnectResponse::Status::Invalid, 0},
        {"HTTP/1.1 2000 OK\r\n\r\n", HttpConnectResponse::Status::Invalid, 0},
        {"HTTP/1.1 200 OK\r\nBad Header\r\n\r\n", HttpConnectResponse::Status::Invalid, 0},
        {"HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'a') + "\r\n\r\n",
         HttpConnectResponse::Status::Invalid, 0},
    };
    for (const auto& row : rows) {
        HttpConnectResponse r;
        std::size_t consumed = 0;
        EXPECT_EQ(r.feed(bytesOf(row.wire), consumed), row.status) << row.wire.substr(0, 40);
        if (row.status == HttpConnectResponse::Status::Done) {
            EXPECT_EQ(r.statusCode(), row.code);
        }
    }
}
