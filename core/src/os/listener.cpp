#include "os/listener.h"

#include "os/socket_protect.h"

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace clash::os {

void claimListenAddress(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
#if defined(_WIN32)
    const BOOL on = TRUE;
    if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&on), sizeof on) != 0)
        ec = boost::system::error_code(::WSAGetLastError(),
                                       boost::asio::error::get_system_category());
    else
        ec = {};
#else
    acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
    markServingSocket(acceptor.native_handle());
#endif
}

void stopListening(boost::asio::ip::tcp::acceptor& acceptor) {
#if defined(_WIN32)
    (void)acceptor;
#else
    if (acceptor.is_open())
        ::shutdown(acceptor.native_handle(), SHUT_RDWR);
#endif
}

}  // namespace clash::os
