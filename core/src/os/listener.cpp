#include "os/listener.h"

#if !defined(_WIN32)
#include <sys/socket.h>
#endif

namespace clash::os {

void stopListening(boost::asio::ip::tcp::acceptor& acceptor) {
#if defined(_WIN32)
    (void)acceptor;
#else
    if (acceptor.is_open())
        ::shutdown(acceptor.native_handle(), SHUT_RDWR);
#endif
}

}  // namespace clash::os
