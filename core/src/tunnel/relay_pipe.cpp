/*
 * Moves a relay's bytes from socket to kernel pipe to socket with splice, and recycles empty pipes
 * through a per-thread list. A caller acquires a pipe, fills it once, drains it until `held` is
 * back to zero, and only then fills again; release ends the cycle. `held` links these steps: it
 * bounds each drain and decides whether a released pipe can be reused. Outside Linux, acquire
 * fails and the transfers report operation_not_supported.
 */
#include "tunnel/relay_pipe.h"

#include "os/file_limit.h"

#include <boost/asio/error.hpp>

#if defined(__linux__)
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>
#endif

namespace clash {

#if defined(__linux__)

namespace {

constexpr std::size_t kSpare = 16;

struct SparePipes {
    std::vector<std::pair<int, int>> pipes;
    ~SparePipes() {
        for (auto [r, w] : pipes) {
            ::close(r);
            ::close(w);
        }
    }
};

// Being thread-local, the list needs no lock; a pipe released on another thread joins that
// thread's list.
SparePipes& spares() {
    thread_local SparePipes s;
    return s;
}

}  // namespace

bool RelayPipe::acquire() {
    if (writeFd_ >= 0)
        return true;
    auto& s = spares().pipes;
    if (!s.empty()) {
        std::tie(readFd_, writeFd_) = s.back();
        s.pop_back();
        held = 0;
        return true;
    }
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
        return false;
    if (os::inListenerSlots(std::max(fds[0], fds[1]))) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    // A larger pipe moves a bulk transfer in fewer calls; only pages in flight are held. The
    // system may cap the size (pipe-max-size): the default then stays, which also works.
    (void)::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kCapacity));
    readFd_ = fds[0];
    writeFd_ = fds[1];
    held = 0;
    return true;
}

void RelayPipe::release() {
    if (writeFd_ < 0)
        return;
    auto& s = spares().pipes;
    // A pipe with leftover bytes must not be reused: its next user would send them into a
    // different connection.
    if (held == 0 && s.size() < kSpare) {
        s.emplace_back(readFd_, writeFd_);
    } else {
        ::close(readFd_);
        ::close(writeFd_);
    }
    readFd_ = writeFd_ = -1;
    held = 0;
}

namespace {

boost::system::error_code lastError() {
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return boost::asio::error::would_block;
    return {errno, boost::system::system_category()};
}

}  // namespace

// Needs an acquired, drained pipe: `held` is overwritten, not added to, so earlier bytes would go
// uncounted.
std::size_t RelayPipe::fillFrom(int fd, boost::system::error_code& ec) {
    for (;;) {
        const ssize_t n =
            ::splice(fd, nullptr, writeFd_, nullptr, kCapacity, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
            ec = {};
            held = static_cast<std::size_t>(n);
            return held;
        }
        if (n == 0) {
            ec = boost::asio::error::eof;
            return 0;
        }
        if (errno != EINTR) {
            ec = lastError();
            return 0;
        }
    }
}

// Resumable: with 100000 held, if 60000 move before the socket blocks, `held` stays 40000 and the
// next call continues there.
void RelayPipe::drainTo(int fd, boost::system::error_code& ec) {
    ec = {};
    while (held > 0) {
        const ssize_t n =
            ::splice(readFd_, nullptr, fd, nullptr, held, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
            held -= static_cast<std::size_t>(n);
        } else if (n == 0) {
            // Bytes remain but none moved; ending with an error keeps the loop from spinning.
            ec = boost::asio::error::broken_pipe;
            return;
        } else if (errno != EINTR) {
            ec = lastError();
            return;
        }
    }
}

#else

bool RelayPipe::acquire() {
    return false;
}

void RelayPipe::release() {}

std::size_t RelayPipe::fillFrom(int, boost::system::error_code& ec) {
    ec = boost::asio::error::operation_not_supported;
    return 0;
}

void RelayPipe::drainTo(int, boost::system::error_code& ec) {
    ec = boost::asio::error::operation_not_supported;
}

#endif

}  // namespace clash
