/*
 * Drives an outbound as a client would, against a peer on loopback. fetch dials a stream, sends
 * one HTTP GET and reads until the peer closes, while udpEcho sends datagrams one at a time and
 * collects the replies. Both take their destination from metadataFor and report dial, transfer and
 * timeout errors in the ec of the returned struct.
 */
#include "fetch.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

namespace testpeers {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

clash::Metadata metadataFor(std::uint16_t port, bool byName, clash::Network net) {
    clash::Metadata md;
    md.network = net;
    md.type = clash::InboundType::Socks5;
    md.sourceIp = asio::ip::make_address("127.0.0.1");
    // Exactly one of host and ip is set, so a test chooses whether the outbound is given a name or
    // an address.
    if (byName)
        md.destination.host = "localhost";
    else
        md.destination.ip = asio::ip::make_address("127.0.0.1");
    md.destination.port = port;
    return md;
}

asio::awaitable<Fetched> fetch(clash::Outbound& outbound, std::uint16_t port, std::string path,
                               std::size_t readSize, bool byName, std::chrono::seconds limit) {
    Fetched f;
    auto stream = co_await outbound.dialTcp(metadataFor(port, byName), f.chains, f.ec);
    if (f.ec)
        co_return f;
    // With HTTP/1.0 and no keep-alive the server closes after its response, and the read loop
    // relies on that to find the end of the body.
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    co_await stream->writeAll(asio::buffer(request), f.ec);
    if (f.ec)
        co_return f;
    // A server that stalls (ss-server does on bad credentials) ends the fetch after a while.
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer deadline(ex, limit);
    auto timedOut = std::make_shared<bool>(false);
    // The wait handler can still run after cancel() if the timer had already expired. It therefore
    // shares this cell rather than pointing at locals, and clearing the cell turns a late run into
    // a no-op.
    auto live = std::make_shared<clash::ProxyStream*>(stream.get());
    deadline.async_wait([timedOut, live](boost::system::error_code ec) {
        if (ec || !*live)
            return;
        *timedOut = true;
        (*live)->close();
    });
    std::string all;
    std::vector<char> buf(readSize);
    for (;;) {
        boost::system::error_code ec;
        const auto n = co_await stream->readSome(asio::buffer(buf), ec);
        // Append before looking at ec, so that bytes arriving together with an error are kept.
        all.append(buf.data(), n);
        if (ec == asio::error::eof)
            break;
        if (ec) {
            f.ec = ec;
            break;
        }
        // Stops an endless response after 64 MiB, without setting an error.
        if (all.size() > (64u << 20))
            break;
    }
    deadline.cancel();
    *live = nullptr;
    // The handler's close() ends the pending read with some other result, which is replaced here
    // by the real cause.
    if (*timedOut)
        f.ec = asio::error::timed_out;
    stream->close();
    const auto end = all.find("\r\n\r\n");
    if (end != std::string::npos) {
        f.statusLine = all.substr(0, all.find("\r\n"));
        f.body = all.substr(end + 4);
    }
    co_return f;
}

asio::awaitable<Echoed> udpEcho(clash::Outbound& outbound, std::uint16_t port, int count) {
    Echoed e;
    std::vector<std::string> chains;
    auto md = metadataFor(port, false, clash::Network::Udp);
    auto conn = co_await outbound.listenUdp(md, chains, e.ec);
    if (e.ec)
        co_return e;
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < count; ++i) {
        // Each payload is 100 bytes longer than the last, 10 for i = 0 and 310 for i = 3, so
        // replies can be told apart.
        const std::string payload =
            "datagram " + std::to_string(i) + std::string(static_cast<std::size_t>(i) * 100, 'u');
        co_await conn->sendTo(asio::buffer(payload), md.destination, e.ec);
        if (e.ec)
            co_return e;
        std::vector<char> buf(65536);
        asio::steady_timer timer(ex, std::chrono::seconds(3));
        boost::system::error_code ec;
        // Whichever finishes first cancels the other; index 1 is the timer. A failed receive sets
        // ec instead of throwing, so it also arrives as index 0 and needs its own check.
        auto result = co_await (conn->receiveFrom(asio::buffer(buf), e.from, ec) ||
                                timer.async_wait(asio::use_awaitable));
        if (result.index() == 1) {
            e.ec = asio::error::timed_out;
            break;
        }
        if (ec) {
            e.ec = ec;
            break;
        }
        e.replies.emplace_back(buf.data(), std::get<0>(result));
    }
    conn->close();
    co_return e;
}

}  // namespace testpeers
