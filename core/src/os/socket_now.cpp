/*
 * Reads, peeks, sends and connects on a TCP socket without waiting, and reports outcomes as Asio
 * error codes. On Windows the reads and sends first put the socket in non-blocking mode and then
 * use Asio's synchronous operations; elsewhere they make the system calls directly with per-call
 * flags. Connecting takes up to two steps: `connectNow` starts it, and if it reports Waiting,
 * `connectResult` asks again once the socket is writable. Nothing is stored between calls except
 * in the socket itself.
 */
#include "os/socket_now.h"

#if !defined(_WIN32)
#include <sys/socket.h>
#include <cerrno>
#endif

namespace clash::os {

namespace asio = boost::asio;
using boost::system::error_code;

#if defined(_WIN32)

namespace {

bool makeNonBlocking(asio::ip::tcp::socket& s, error_code& ec) {
    // With the mode already set `ec` is not written, so callers must clear it first or an old
    // error would count as a failure.
    if (!s.non_blocking())
        s.non_blocking(true, ec);
    return !ec;
}

}  // namespace

std::size_t receiveNow(asio::ip::tcp::socket& s, char* data, std::size_t size, error_code& ec) {
    ec = {};
    if (!makeNonBlocking(s, ec))
        return 0;
    const std::size_t n = s.read_some(asio::buffer(data, size), ec);
    // Both codes mean that nothing is there yet; folding them lets callers test for would_block
    // alone.
    if (ec == asio::error::try_again)
        ec = asio::error::would_block;
    return n;
}

void peekNow(asio::ip::tcp::socket& s, error_code& ec) {
    ec = {};
    if (!makeNonBlocking(s, ec))
        return;
    char byte = 0;
    const std::size_t n = s.receive(asio::buffer(&byte, 1), asio::socket_base::message_peek, ec);
    if (ec == asio::error::try_again)
        ec = asio::error::would_block;
    else if (!ec && n == 0)
        ec = asio::error::eof;
}

std::size_t sendNow(asio::ip::tcp::socket& s, const char* data, std::size_t size, error_code& ec) {
    ec = {};
    if (!makeNonBlocking(s, ec))
        return 0;
    std::size_t sent = 0;
    while (sent < size) {
        error_code wec;
        const std::size_t n = s.write_some(asio::buffer(data + sent, size - sent), wec);
        sent += n;
        if (wec == asio::error::would_block || wec == asio::error::try_again)
            break;
        if (wec) {
            ec = wec;
            break;
        }
        if (n == 0)
            break;
    }
    return sent;
}

ConnectStart connectNow(asio::ip::tcp::socket&, const asio::ip::tcp::endpoint&, error_code& ec) {
    ec = {};
    return ConnectStart::Unsupported;
}

bool connectResult(asio::ip::tcp::socket&, const asio::ip::tcp::endpoint&, error_code& ec) {
    // `connectNow` never says Waiting here; returning true with an error ends the attempt instead
    // of asking for another wait.
    ec = asio::error::operation_not_supported;
    return true;
}

#else

namespace {

// recv with `flags` until it is not interrupted: eof at the end, would_block when empty.
std::size_t receiveWith(asio::ip::tcp::socket& s, char* data, std::size_t size, int flags,
                        error_code& ec) {
    for (;;) {
        const ssize_t r = ::recv(s.native_handle(), data, size, flags);
        if (r > 0) {
            ec = {};
            return static_cast<std::size_t>(r);
        }
        // `recv` also returns 0 for a zero `size`, so callers must ask for at least one byte for
        // eof to mean the end.
        if (r == 0) {
            ec = asio::error::eof;
            return 0;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            ec = asio::error::would_block;
        else
            ec = error_code(errno, asio::error::get_system_category());
        return 0;
    }
}

}  // namespace

std::size_t receiveNow(asio::ip::tcp::socket& s, char* data, std::size_t size, error_code& ec) {
    return receiveWith(s, data, size, MSG_DONTWAIT, ec);
}

void peekNow(asio::ip::tcp::socket& s, error_code& ec) {
    // MSG_PEEK leaves the byte queued, so the next `receiveNow` still returns it.
    char byte = 0;
    receiveWith(s, &byte, 1, MSG_DONTWAIT | MSG_PEEK, ec);
}

std::size_t sendNow(asio::ip::tcp::socket& s, const char* data, std::size_t size, error_code& ec) {
    ec = {};
    std::size_t sent = 0;
    while (sent < size) {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; without it SIGPIPE could
        // end the process.
        const ssize_t r =
            ::send(s.native_handle(), data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r > 0) {
            sent += static_cast<std::size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        // A full buffer leaves `ec` clear. With size 1000 and 600 bytes taken before EAGAIN, the
        // result is 600 and the caller still has 400 to write.
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            ec = error_code(errno, asio::error::get_system_category());
        break;
    }
    return sent;
}

namespace {

// One more connect call tells the state: made (0, or EISCONN), still going (EALREADY), or the
// reason it failed.
bool askConnect(asio::ip::tcp::socket& s, const asio::ip::tcp::endpoint& to, error_code& ec) {
    for (;;) {
        if (::connect(s.native_handle(), to.data(), static_cast<socklen_t>(to.size())) == 0 ||
            errno == EISCONN) {
            ec = {};
            return true;
        }
        if (errno == EINTR)
            continue;
        // `ec` is left as it was; it has a meaning only when this returns true.
        if (errno == EALREADY || errno == EINPROGRESS)
            return false;
        ec = error_code(errno, asio::error::get_system_category());
        return true;
    }
}

}  // namespace

ConnectStart connectNow(asio::ip::tcp::socket& s, const asio::ip::tcp::endpoint& to,
                        error_code& ec) {
    s.non_blocking(true, ec);
    if (ec)
        return ConnectStart::Done;
    if (::connect(s.native_handle(), to.data(), static_cast<socklen_t>(to.size())) == 0) {
        ec = {};
        return ConnectStart::Done;
    }
    // An interrupted connect goes on in the background like one in progress, so both are settled
    // by asking again.
    if (errno != EINPROGRESS && errno != EINTR) {
        ec = error_code(errno, asio::error::get_system_category());
        return ConnectStart::Done;
    }
    return askConnect(s, to, ec) ? ConnectStart::Done : ConnectStart::Waiting;
}

bool connectResult(asio::ip::tcp::socket& s, const asio::ip::tcp::endpoint& to, error_code& ec) {
    return askConnect(s, to, ec);
}

#endif

}  // namespace clash::os
