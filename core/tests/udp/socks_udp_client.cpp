/*
 * Speaks the client side of SOCKS5 UDP ASSOCIATE over blocking sockets, with poll() bounding each
 * wait for data. The constructor does the whole handshake and takes the relay's endpoint from the
 * reply; a step that fails leaves ok_ false, so ok() has to be checked before sending. After that,
 * datagrams go to relay_, replies are accepted from that endpoint alone, and echo() pairs the two
 * directions. The control connection has to stay open meanwhile, because in SOCKS5 the association
 * ends with it.
 */
#include "socks_udp_client.h"

#include "codec/socks5_client.h"

#include <boost/asio/write.hpp>

#include <poll.h>

#include <random>

namespace udptest {

namespace s5 = clash::codec::socks5;

// A timeout (0) and a failed poll (-1) both count as not readable. A hang-up or socket error makes
// poll return 1, so the read that follows is the one to report it.
bool readable(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

clash::Destination loopback(std::uint16_t port) {
    return clash::Destination{{}, asio::ip::make_address("127.0.0.1"), port};
}

// The generator is fully determined by its seed, so equal arguments give equal bytes. Payloads
// that must be told apart need different seeds.
std::string pattern(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen() & 0xff);
    return s;
}

namespace {

// Reads exactly `n` bytes within a few seconds.
bool readExactly(tcp::socket& s, std::uint8_t* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        // The five seconds apply to each read and not to the whole, so a peer that trickles bytes
        // can hold this up for longer.
        if (!readable(s.native_handle(), std::chrono::seconds(5)))
            return false;
        boost::system::error_code ec;
        // read_some may return fewer bytes than asked for, so the rest is read in further rounds.
        // A peer that closes early arrives as an error.
        got += s.read_some(asio::buffer(out + got, n - got), ec);
        if (ec)
            return false;
    }
    return true;
}

}  // namespace

SocksUdpClient::SocksUdpClient(std::uint16_t mixedPort, const std::string& bindIp, bool announce)
    : control_(io_), socket_(io_) {
    boost::system::error_code ec;
    // Each step runs only if `ec` is still clear. The UDP socket is bound before the request is
    // built, because an announced request has to name its port.
    socket_.open(udp::v4(), ec);
    if (!ec)
        socket_.bind(udp::endpoint(asio::ip::make_address(bindIp), 0), ec);
    if (!ec)
        control_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), mixedPort), ec);
    if (ec)
        return;
    // Version 5, one method offered, and that is 0, no authentication. The server must answer with
    // 5 and 0.
    const std::uint8_t greeting[] = {5, 1, 0};
    asio::write(control_, asio::buffer(greeting), ec);
    std::uint8_t method[2] = {};
    if (ec || !readExactly(control_, method, 2) || method[0] != 5 || method[1] != 0)
        return;
    clash::Destination self{{}, asio::ip::make_address("0.0.0.0"), 0};
    if (announce)
        self = clash::Destination{
            {}, socket_.local_endpoint().address(), socket_.local_endpoint().port()};
    const auto request = s5::request(s5::kCmdUdpAssociate, self);
    asio::write(control_, asio::buffer(request), ec);
    std::uint8_t head[4] = {};
    if (ec || !readExactly(control_, head, 4))
        return;
    replyCode_ = head[1];
    // Type 1 is followed by 4 address bytes and type 4 by 16. Other types, names included, give 0
    // and end the handshake.
    const std::size_t addrLen = head[3] == 1 ? 4 : head[3] == 4 ? 16 : 0;
    if (addrLen == 0)
        return;
    std::uint8_t rest[18] = {};
    // The address and port are read even when the server refused. replyCode_ is already set by
    // then, so a test can still ask why.
    if (!readExactly(control_, rest, addrLen + 2))
        return;
    if (replyCode_ != 0)
        return;
    asio::ip::address addr;
    if (addrLen == 4) {
        asio::ip::address_v4::bytes_type b{};
        std::copy(rest, rest + 4, b.begin());
        addr = asio::ip::address_v4(b);
    } else {
        asio::ip::address_v6::bytes_type b{};
        std::copy(rest, rest + 16, b.begin());
        addr = asio::ip::address_v6(b);
    }
    // The port follows the address, high byte first: 0x1f, 0x90 gives 8080.
    relay_ =
        udp::endpoint(addr, static_cast<std::uint16_t>((rest[addrLen] << 8) | rest[addrLen + 1]));
    ok_ = true;
}

void SocksUdpClient::send(const clash::Destination& to, const std::string& payload) {
    // Header and payload go into one buffer because they have to leave as a single datagram. A
    // send error is dropped and shows up only as a missing reply.
    std::vector<std::uint8_t> out;
    s5::appendUdpHeader(out, to);
    out.insert(out.end(), payload.begin(), payload.end());
    boost::system::error_code ec;
    socket_.send_to(asio::buffer(out), relay_, 0, ec);
}

void SocksUdpClient::sendRaw(const std::string& bytes) {
    boost::system::error_code ec;
    socket_.send_to(asio::buffer(bytes), relay_, 0, ec);
}

std::optional<Reply> SocksUdpClient::receive(std::chrono::milliseconds limit) {
    // Fixed once, so datagrams that are skipped below do not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Larger than the biggest UDP datagram, so none is cut short.
    std::vector<std::uint8_t> buf(70000);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readable(socket_.native_handle(), left))
            return std::nullopt;
        udp::endpoint sender;
        boost::system::error_code ec;
        const std::size_t n = socket_.receive_from(asio::buffer(buf), sender, 0, ec);
        if (ec)
            continue;  // an ICMP error for an earlier datagram
        if (sender != relay_)
            continue;
        const auto dg = s5::parseUdpDatagram({buf.data(), n});
        if (dg.status != clash::codec::ParseStatus::Done)
            continue;
        // `from` is the remote address named in the relay header, not the relay's own endpoint.
        return Reply{dg.from,
                     std::string(reinterpret_cast<const char*>(buf.data()) + dg.payloadOffset,
                                 n - dg.payloadOffset)};
    }
}

std::optional<Reply> SocksUdpClient::echo(const clash::Destination& to, const std::string& payload,
                                          std::chrono::milliseconds limit) {
    send(to, payload);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        auto r = receive(left);
        if (!r)
            return std::nullopt;
        // Replies are matched by content alone. A test that repeats a payload can be handed the
        // late echo of an earlier one.
        if (r->payload == payload)
            return r;
    }
}

void SocksUdpClient::closeControl() {
    // Closes the TCP side only. The UDP socket stays open, so a test can go on sending to a relay
    // whose association has ended.
    boost::system::error_code ec;
    control_.close(ec);
}

}  // namespace udptest
