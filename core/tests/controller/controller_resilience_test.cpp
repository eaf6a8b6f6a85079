// The controller under hostile or careless peers, over real loopback sockets against a
// scripted engine: stream subscribers that only listen, answer no ping or stop reading, and a
// flood of idle connections. Intervals are shortened so each case takes a few seconds.
#include "controller/controller.h"
#include "os/file_limit.h"

#include "fake_engine.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

namespace clash::controller {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

long rssKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

class ControllerResilienceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every HTTP bound well below the time the streams are watched for.
        limits_.firstRequestTimeout = 300ms;
        limits_.requestTimeout = 300ms;
        limits_.idleTimeout = 300ms;
        limits_.streamInterval = 50ms;
        limits_.streamPingInterval = 200ms;
        limits_.streamCloseTimeout = 3s;
    }
    void start() {
        controller_ = std::make_unique<Controller>(engine_, limits_);
        endpoint_ = controller_->start({asio::ip::make_address("127.0.0.1"), 0});
        thread_ = std::thread([this] { ioc_.run(); });
    }
    void TearDown() override {
        if (controller_)
            controller_->stop();
        work_.reset();
        ioc_.stop();
        if (thread_.joinable())
            thread_.join();
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(endpoint_.port()); }

    // A subscriber whose socket takes at most `receiveBuffer` bytes before the sender stalls.
    std::unique_ptr<websocket::stream<tcp::socket>> subscribe(const std::string& target,
                                                              int receiveBuffer = 0) {
        tcp::socket socket(client_);
        socket.open(tcp::v4());
        if (receiveBuffer > 0)
            socket.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
        socket.connect(endpoint_);
        auto ws = std::make_unique<websocket::stream<tcp::socket>>(std::move(socket));
        ws->handshake(host(), target);
        return ws;
    }

    // Reads until the stream ends; the number of messages read before that.
    static int readToEnd(websocket::stream<tcp::socket>& ws, boost::system::error_code& ec) {
        int messages = 0;
        beast::flat_buffer b;
        for (;;) {
            ws.read(b, ec);
            if (ec)
                return messages;
            b.consume(b.size());
            ++messages;
        }
    }

    ControllerLimits limits_;
    asio::io_context ioc_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
    std::shared_ptr<testing::FakeEngine> engine_ = std::make_shared<testing::FakeEngine>(ioc_);
    std::unique_ptr<Controller> controller_;
    tcp::endpoint endpoint_;
    std::thread thread_;
    asio::io_context client_;
};

// A client that only listens (its library answers pings, as every WebSocket library does)
// keeps receiving samples and pings long after every HTTP time-out would have cut it.
TEST_F(ControllerResilienceTest, ListeningSubscriberOutlivesEveryIdleBound) {
    {
        auto lock = engine_->lock();
        engine_->trafficSample = {5, 7};
    }
    start();
    auto ws = subscribe("/traffic");
    const auto quiet = SteadyClock::now() + 10 * limits_.idleTimeout;
    bool pingedLate = false;
    ws->control_callback([&](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::ping && SteadyClock::now() > quiet)
            pingedLate = true;
    });
    // Read until, after every idle bound has passed, both a sample and a ping have come; the
    // bound on the loop only catches a stream that went silent.
    int lateMessages = 0;
    beast::flat_buffer b;
    const auto giveUp = quiet + 30s;
    while ((lateMessages == 0 || !pingedLate) && SteadyClock::now() < giveUp) {
        boost::system::error_code ec;
        ws->read(b, ec);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_NE(beast::buffers_to_string(b.data()).find("\"up\":5"), std::string::npos);
        b.consume(b.size());
        if (SteadyClock::now() > quiet)
            ++lateMessages;
    }
    EXPECT_GT(lateMessages, 0);
    EXPECT_TRUE(pingedLate) << "the server pings on its own";
    ws->close(websocket::close_code::normal);
}

// A peer that answers no ping (here: one that does not read for a while) is told why in a
// close frame, which it finds after the samples once it reads again.
TEST_F(ControllerResilienceTest, PeerThatAnswersNoPingGetsACloseFrame) {
    start();
    auto ws = subscribe("/traffic");
    std::this_thread::sleep_for(4 * limits_.streamPingInterval);
    boost::system::error_code ec;
    const int messages = readToEnd(*ws, ec);
    EXPECT_EQ(ec, websocket::error::closed) << ec.message();
    EXPECT_EQ(ws->reason().code, websocket::close_code::policy_error);
    EXPECT_EQ(ws->reason().reason, "no answer to ping");
    EXPECT_GE(messages, 1);
}

// A line logged the moment the upgrade is answered reaches the subscriber: nothing published
// after the handshake is lost while the server is still setting the stream up.
TEST_F(ControllerResilienceTest, LogLinePublishedRightAfterTheHandshakeArrives) {
    start();
    for (int round = 0; round < 20; ++round) {
        auto ws = subscribe("/logs?level=info");
        const std::string line = "first line " + std::to_string(round);
        engine_->log(LogLevel::Info, line);
        beast::flat_buffer b;
        boost::system::error_code ec;
        auto reading = std::async(std::launch::async, [&] { ws->read(b, ec); });
        if (reading.wait_for(10s) != std::future_status::ready) {
            // Nothing came: end the blocked read so the failure is reported, not a hang.
            ::shutdown(ws->next_layer().native_handle(), SHUT_RDWR);
            reading.wait();
            FAIL() << "the line logged right after the handshake never arrived";
        }
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_NE(beast::buffers_to_string(b.data()).find(line), std::string::npos)
            << beast::buffers_to_string(b.data());
        ws->close(websocket::close_code::normal);
    }
}

// A subscriber that stops reading while the core has much to say is dropped with a close frame
// once its queue is full; what it would have been sent is not kept.
TEST_F(ControllerResilienceTest, NonReadingSubscriberIsDroppedAndMemoryStaysBounded) {
    limits_.streamPingInterval = 60s;  // only the queue can end it here
    limits_.streamQueueLimit = 16;
    start();
    auto ws = subscribe("/logs?level=debug", 4096);
    std::shared_ptr<testing::FakeLogSubscription> sub;
    {
        // The server subscribes before it answers the upgrade.
        auto lock = engine_->lock();
        ASSERT_EQ(engine_->subscriptions.size(), 1u);
        sub = engine_->subscriptions[0];
    }

    const long before = rssKiB();
    const std::string payload(1024, 'x');
    // 64 MiB of log lines in all; pushed in bursts so the server keeps draining them.
    for (int i = 0; i < 64 * 1024 && !sub->closed(); ++i) {
        sub->push({LogLevel::Info, payload});
        if (i % 64 == 63)
            std::this_thread::sleep_for(100us);
    }
    for (int i = 0; i < 400 && !sub->closed(); ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(sub->closed()) << "the stalled subscriber was given up";
    EXPECT_LT(rssKiB() - before, 16 * 1024) << "KiB grown while the subscriber did not read";

    boost::system::error_code ec;
    readToEnd(*ws, ec);
    EXPECT_EQ(ec, websocket::error::closed) << ec.message();
    EXPECT_EQ(ws->reason().code, websocket::close_code::policy_error);
    EXPECT_EQ(ws->reason().reason, "subscriber too slow");
}

// Thousands of connections that never send a request do not lock the client out: the one that
// has waited longest makes room for each newcomer.
TEST_F(ControllerResilienceTest, AnswersWhileTwoThousandIdleConnectionsAreHeld) {
    limits_.firstRequestTimeout = 60s;  // only making room can free a session here
    limits_.idleTimeout = 60s;
    start();
    const auto limit = os::raiseFileLimit();
    ASSERT_GE(limit.now, 2'000u * 2 + 200) << "open-file limit too low for this test";

    constexpr int kIdle = 2000;
    std::vector<tcp::socket> idle;
    idle.reserve(kIdle);
    for (int i = 0; i < kIdle; ++i) {
        tcp::socket s(client_);
        boost::system::error_code ec;
        s.connect(endpoint_, ec);
        ASSERT_FALSE(ec) << "connection " << i << ": " << ec.message();
        if (i % 3 == 0)  // some start a request and never finish it
            asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: ")));
        idle.push_back(std::move(s));
    }

    const auto begin = SteadyClock::now();
    tcp::socket s(client_);
    s.connect(endpoint_);
    asio::write(s, asio::buffer("GET / HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"));
    beast::flat_buffer b;
    http::response<http::string_body> response;
    http::read(s, b, response);
    const auto took = SteadyClock::now() - begin;
    EXPECT_EQ(response.result_int(), 200);
    // Well inside the 60 s time-outs: an answer by then can only come from making room.
    EXPECT_LT(took, 30s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                         << " ms";
}

}  // namespace
}  // namespace clash::controller
