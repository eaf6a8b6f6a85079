#include "os/listener.h"

#include "os/socket_protect.h"

#include <boost/asio/ip/v6_only.hpp>

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace clash::os {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

void claimListenAddress(tcp::acceptor& acceptor, error_code& ec) {
#if defined(_WIN32)
    const BOOL on = TRUE;
    if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&on), sizeof on) != 0)
        ec = error_code(::WSAGetLastError(), asio::error::get_system_category());
    else
        ec = {};
#else
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    markServingSocket(acceptor.native_handle());
#endif
}

std::size_t listenShared(std::span<tcp::acceptor* const> acceptors, const tcp::endpoint& endpoint,
                         error_code& ec) {
    ec = {};
    if (acceptors.empty())
        return 0;
    tcp::acceptor& first = *acceptors[0];
    auto fail = [&] {
        error_code ignored;
        for (tcp::acceptor* a : acceptors)
            a->close(ignored);
        return std::size_t{0};
    };
    first.open(endpoint.protocol(), ec);
    if (!ec)
        claimListenAddress(first, ec);
    if (!ec && endpoint.address().is_v6())
        first.set_option(asio::ip::v6_only(false), ec);
    if (!ec && kAcceptedSocketsHaveNoDelay)
        first.set_option(tcp::no_delay(true), ec);
#if defined(__linux__)
    // Every client of the mixed port speaks first: the listener wakes a loop only once the
    // first bytes are there, so the accept and the first read take one wake-up, and a client
    // that only connects costs no descriptor until it says something (or the few seconds of
    // the deferral pass, when it is handed over anyway).
    const int deferSeconds = 2;
    if (!ec && ::setsockopt(first.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds,
                            sizeof deferSeconds) != 0)
        ec = error_code(errno, asio::error::get_system_category());
#endif
    if (!ec)
        first.bind(endpoint, ec);
    if (!ec)
        first.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return fail();
#if defined(_WIN32)
    return 1;
#else
    for (std::size_t i = 1; i < acceptors.size(); ++i) {
        const int fd = ::fcntl(first.native_handle(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            ec = error_code(errno, asio::error::get_system_category());
            return fail();
        }
        acceptors[i]->assign(endpoint.protocol(), fd, ec);
        if (ec) {
            ::close(fd);
            return fail();
        }
    }
    return acceptors.size();
#endif
}

void stopListening(tcp::acceptor& acceptor) {
#if defined(_WIN32)
    (void)acceptor;
#else
    if (acceptor.is_open())
        ::shutdown(acceptor.native_handle(), SHUT_RDWR);
#endif
}

}  // namespace clash::os
