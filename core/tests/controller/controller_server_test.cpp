// The controller over real loopback sockets, against a scripted engine: transport limits,
// the web-page guard, and the three WebSocket streams.
#include "controller/controller.h"

#include "fake_engine.h"

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <thread>

namespace clash::controller {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using nlohmann::json;

// Runs a real Controller and the scripted engine on ioc_ in a background thread, while the test
// thread acts as the client with blocking calls. The client sockets use their own client_ context,
// which needs no running loop because nothing asynchronous is started on it. Engine state touched
// by both threads is reached under engine_->lock().
class ControllerServerTest : public ::testing::Test {
protected:
    // The limits must be set before start(), which hands them to the controller. They are short so
    // that the time-out case ends within seconds.
    void SetUp() override {
        limits_.firstRequestTimeout = std::chrono::milliseconds(1500);
        limits_.requestTimeout = std::chrono::milliseconds(1500);
        limits_.idleTimeout = std::chrono::milliseconds(1500);
        limits_.streamInterval = std::chrono::milliseconds(100);
        start();
    }
    void start() {
        controller_ = std::make_unique<Controller>(engine_, limits_);
        // Port 0 lets the system choose a free port, so parallel runs do not collide; the endpoint
        // returned is the one the tests connect to.
        endpoint_ = controller_->start({asio::ip::make_address("127.0.0.1"), 0});
        thread_ = std::thread([this] { ioc_.run(); });
    }
    void TearDown() override {
        // The controller is stopped while the io thread is still running. The thread must be
        // joined before the fixture is destroyed, since destroying a joinable std::thread ends the
        // process. A test may already have called stop(), so a second call has to be harmless.
        controller_->stop();
        work_.reset();
        ioc_.stop();
        thread_.join();
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(endpoint_.port()); }

    tcp::socket connect() {
        tcp::socket socket(client_);
        socket.connect(endpoint_);
        return socket;
    }

    // Sends raw request text and reads one response.
    http::response<http::string_body> exchange(tcp::socket& socket, const std::string& raw) {
        asio::write(socket, asio::buffer(raw));
        return readResponse(socket);
    }
    http::response<http::string_body> readResponse(tcp::socket& socket) {
        http::response<http::string_body> response;
        // buffer_ outlives the call because http::read may take in bytes beyond one message, and
        // the next read on the same socket needs them.
        http::read(socket, buffer_, response);
        return response;
    }
    // Opens a new connection for each call. extraHeaders must be whole lines that each end in
    // \r\n, because they go straight in front of the blank line or the body headers.
    http::response<http::string_body> request(const std::string& method, const std::string& target,
                                              const std::string& extraHeaders = {},
                                              const std::string& body = {}) {
        auto socket = connect();
        std::string raw =
            method + " " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" + extraHeaders;
        if (!body.empty())
            raw +=
                "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n";
        raw += "\r\n" + body;
        return exchange(socket, raw);
    }

    std::unique_ptr<websocket::stream<tcp::socket>> openStream(const std::string& target,
                                                               const std::string& origin = {}) {
        auto ws = std::make_unique<websocket::stream<tcp::socket>>(connect());
        if (!origin.empty()) {
            // The decorator edits the upgrade request, so it has to be set before the handshake.
            // This handshake overload throws on refusal, so the helper suits only streams that
            // should be accepted.
            ws->set_option(websocket::stream_base::decorator(
                [origin](websocket::request_type& r) { r.set(http::field::origin, origin); }));
        }
        ws->handshake(host(), target);
        return ws;
    }
    json readJson(websocket::stream<tcp::socket>& ws) {
        beast::flat_buffer b;
        // Reads exactly one message; bytes that follow it stay inside the stream, so a local
        // buffer loses nothing.
        ws.read(b);
        return json::parse(beast::buffers_to_string(b.data()));
    }

    ControllerLimits limits_;
    // Members are built from top to bottom and destroyed in reverse, so ioc_ has to stay above
    // work_ and engine_, which are built from it.
    asio::io_context ioc_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
    std::shared_ptr<testing::FakeEngine> engine_ = std::make_shared<testing::FakeEngine>(ioc_);
    std::unique_ptr<Controller> controller_;
    tcp::endpoint endpoint_;
    std::thread thread_;
    asio::io_context client_;
    beast::flat_buffer buffer_;
};

TEST_F(ControllerServerTest, AnswersTheClientWithoutCorsHeaders) {
    auto r = request("GET", "/");
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(r[http::field::content_type], "application/json; charset=utf-8");
    EXPECT_EQ(r.find(http::field::access_control_allow_origin), r.end());
    // The escaped space must be decoded before the lookup, or "HK 01" would not be found.
    r = request("GET", "/proxies/HK%2001");
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(json::parse(r.body())["name"], "HK 01");
}

TEST_F(ControllerServerTest, KeepsConnectionsAlive) {
    auto socket = connect();
    // All rounds use one socket, so a server that closed after its first reply would make the next
    // exchange throw.
    for (int i = 0; i < 3; ++i) {
        auto r = exchange(socket, "GET /version HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
        EXPECT_EQ(r.result_int(), 200);
        EXPECT_TRUE(r.keep_alive());
    }
}

TEST_F(ControllerServerTest, RefusesWebPages) {
    struct Case {
        std::string headers;
        const char* what;
    };
    const std::vector<Case> cases = {
        {"Origin: http://evil.example\r\n", "page origin"},
        {"Origin: null\r\n", "sandboxed page"},
        {"Sec-Fetch-Site: cross-site\r\n", "cross-site fetch"},
    };
    for (const auto& c : cases) {
        // A DELETE here would close every connection if it got through, so the closeAllCalls count
        // of 0 below shows that the refusal comes before the engine is reached.
        auto r = request("DELETE", "/connections", c.headers);
        EXPECT_EQ(r.result_int(), 403) << c.what;
        EXPECT_EQ(r.find(http::field::access_control_allow_origin), r.end());
    }
    // A preflight is refused too, so a page never learns it may go on.
    auto r = request("OPTIONS", "/configs",
                     "Origin: http://evil.example\r\nAccess-Control-Request-Method: PATCH\r\n");
    EXPECT_EQ(r.result_int(), 403);
    EXPECT_EQ(engine_->closeAllCalls, 0);

    // The Host header has to match in both name and port: the cases are a foreign name with the
    // right port, the right address with a wrong port, and an empty value.
    for (const std::string& badHost : {"evil.example:" + std::to_string(endpoint_.port()),
                                       std::string("127.0.0.1:1"), std::string("")}) {
        auto socket = connect();
        auto resp =
            exchange(socket, "DELETE /connections HTTP/1.1\r\nHost: " + badHost + "\r\n\r\n");
        EXPECT_EQ(resp.result_int(), 403) << badHost;
    }
    // HTTP/1.0 allows a request without Host, so its absence has to be refused explicitly.
    auto socket = connect();
    EXPECT_EQ(exchange(socket, "GET / HTTP/1.0\r\n\r\n").result_int(), 403) << "no Host at all";
    EXPECT_EQ(engine_->closeAllCalls, 0);
}

TEST_F(ControllerServerTest, RefusesOversizedHeadersAndBodies) {
    auto r = request("GET", "/", "X-Filler: " + std::string(20 * 1024, 'a') + "\r\n");
    EXPECT_EQ(r.result_int(), 431);
    // The body is 2 MiB of otherwise well-formed JSON, so 413 rather than a parse error shows that
    // size decided; the empty patch list shows the engine saw none of it.
    r = request("PATCH", "/configs", {},
                R"({"mode":")" + std::string(2 * 1024 * 1024, 'x') + R"("})");
    EXPECT_EQ(r.result_int(), 413) << r.body();
    EXPECT_TRUE(engine_->patches.empty());
    auto socket = connect();
    EXPECT_EQ(exchange(socket, "NOT A REQUEST\r\n\r\n").result_int(), 400);
}

TEST_F(ControllerServerTest, AnswersExpectContinue) {
    auto socket = connect();
    const std::string body = R"({"mode":"direct"})";
    // Only the headers go out here. The body is held back until the interim reply arrives, as a
    // client that sends Expect does.
    asio::write(socket, asio::buffer("PATCH /configs HTTP/1.1\r\nHost: " + host() +
                                     "\r\nExpect: 100-continue\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n"));
    // A 100 response has no body, so the ordinary helper stops after its headers and leaves the
    // final 204 for the next read.
    auto interim = readResponse(socket);
    EXPECT_EQ(interim.result_int(), 100);
    asio::write(socket, asio::buffer(body));
    EXPECT_EQ(readResponse(socket).result_int(), 204);
    EXPECT_EQ(engine_->general().mode, Mode::Direct);
}

TEST_F(ControllerServerTest, ClosesSilentAndStalledConnections) {
    // Both connections are opened before either is waited on, so their time-outs run side by side.
    // One sends nothing; the other leaves out the blank line that ends the headers.
    auto silent = connect();
    auto stalled = connect();
    asio::write(stalled,
                asio::buffer("GET / HTTP/1.1\r\nHost: " + host() + "\r\n"));  // never finished
    for (auto* socket : {&silent, &stalled}) {
        char byte;
        boost::system::error_code ec;
        asio::read(*socket, asio::buffer(&byte, 1), ec);  // returns once the server closes
        // Either error means the server let go: an orderly close reads as eof, an abrupt one as a
        // reset.
        EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    }
}

TEST_F(ControllerServerTest, TakenPortGivesAnotherOne) {
    Controller second(engine_, limits_);
    // Asks for the very address the first controller is listening on. start() must fall back to
    // another port and report the real one, not 0.
    const auto other = second.start(endpoint_);
    EXPECT_NE(other.port(), endpoint_.port());
    EXPECT_NE(other.port(), 0);
    second.stop();
}

TEST_F(ControllerServerTest, TrafficStreamsSamples) {
    {
        // Set under the lock and before the stream opens, so even the first message must carry 11
        // and 22.
        auto lock = engine_->lock();
        engine_->trafficSample = {11, 22};
    }
    auto ws = openStream("/traffic");
    for (int i = 0; i < 3; ++i) {
        const auto j = readJson(*ws);
        EXPECT_EQ(j, (json{{"up", 11}, {"down", 22}}));
    }
    ws->close(websocket::close_code::normal);
}

TEST_F(ControllerServerTest, ConnectionsStreamFollowsTheEngine) {
    auto ws = openStream("/connections");
    EXPECT_EQ(readJson(*ws)["connections"].size(), 0u);
    {
        auto lock = engine_->lock();
        ConnectionInfo c;
        c.id = "x1";
        engine_->snapshot.connections.push_back(c);
    }
    json j;
    // The read sits in the loop condition, so j ends up as the last snapshot received. Snapshots
    // taken before the change may still arrive empty; 20 reads at 100 ms apart allow about two
    // seconds.
    for (int i = 0; i < 20 && (j = readJson(*ws))["connections"].empty(); ++i) {
    }
    ASSERT_EQ(j["connections"].size(), 1u);
    EXPECT_EQ(j["connections"][0]["id"], "x1");
    EXPECT_EQ(j["connections"][0]["metadata"].size(), 10u);
    ws->close(websocket::close_code::normal);
}

TEST_F(ControllerServerTest, LogsStreamFiltersByLevelAndEndsWithTheClient) {
    auto ws = openStream("/logs?level=warning");
    // Wait until the server has subscribed, then log at every level.
    for (int i = 0; i < 200; ++i) {
        // The lock lives only as long as the if statement, so it is free again during the sleep
        // and the server can add its subscription.
        if (auto lock = engine_->lock(); !engine_->subscriptions.empty())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The two lower levels are logged first, so if the filter let either through, the first read
    // below would return it instead of "w".
    engine_->log(LogLevel::Debug, "d");
    engine_->log(LogLevel::Info, "i");
    engine_->log(LogLevel::Warning, "w");
    engine_->log(LogLevel::Error, "e");
    EXPECT_EQ(readJson(*ws), (json{{"type", "warning"}, {"payload", "w"}}));
    EXPECT_EQ(readJson(*ws), (json{{"type", "error"}, {"payload", "e"}}));
    ws->close(websocket::close_code::normal);

    // Closing the socket ends the subscription on the server.
    std::shared_ptr<testing::FakeLogSubscription> sub;
    {
        auto lock = engine_->lock();
        // Guards the index below. The shared pointer is then copied out, so the subscription can
        // be polled after the lock is released.
        ASSERT_EQ(engine_->subscriptions.size(), 1u);
        sub = engine_->subscriptions[0];
    }
    for (int i = 0; i < 200 && !sub->closed(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(sub->closed());
}

TEST_F(ControllerServerTest, StreamsRefuseBadRequestsAndPages) {
    for (const char* target : {"/logs?level=loud", "/nowhere"}) {
        websocket::stream<tcp::socket> ws(connect());
        boost::system::error_code ec;
        // This overload reports a refusal in ec instead of throwing. The first target has a bad
        // level, the second an unknown path.
        ws.handshake(host(), target, ec);
        EXPECT_TRUE(ec) << target;
    }
    websocket::response_type response;
    websocket::stream<tcp::socket> ws(connect());
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& r) { r.set(http::field::origin, "http://evil.example"); }));
    boost::system::error_code ec;
    // Passing a response object keeps the server's HTTP reply, so the status can be checked and
    // not just the failure.
    ws.handshake(response, host(), "/logs?level=info", ec);
    EXPECT_TRUE(ec);
    EXPECT_EQ(response.result_int(), 403);
    // None of the refused handshakes may have left a subscription behind in the engine.
    auto lock = engine_->lock();
    EXPECT_TRUE(engine_->subscriptions.empty());
}

TEST_F(ControllerServerTest, StopClosesOpenStreams) {
    auto ws = openStream("/traffic");
    (void)readJson(*ws);
    controller_->stop();
    boost::system::error_code ec;
    beast::flat_buffer b;
    // Samples sent before the stop may still be waiting, so reads go on until the first error. The
    // limit of 100 keeps a stream that was never closed from looping forever.
    for (int i = 0; i < 100 && !ec; ++i)
        ws->read(b, ec);
    EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace clash::controller
