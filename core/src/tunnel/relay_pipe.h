// A pipe for moving a plain TCP relay's bytes with splice(2): socket to pipe to socket, without
// copying them through user space. Like the relay buffers, a pipe is taken only while a socket
// has data and handed back when it is drained, so an idle connection holds no descriptors
// beyond its two sockets; each thread keeps a few spare ones.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstddef>

namespace clash {

class RelayPipe {
public:
    RelayPipe() = default;
    RelayPipe(const RelayPipe&) = delete;
    RelayPipe& operator=(const RelayPipe&) = delete;
    ~RelayPipe() { release(); }

    // False when no pipe can be had (out of descriptors, or not Linux): copy instead.
    bool acquire();
    // An empty pipe goes back to the thread's spares; one still holding bytes is closed.
    void release();
    explicit operator bool() const { return writeFd_ >= 0; }

    int readFd() const { return readFd_; }
    int writeFd() const { return writeFd_; }
    std::size_t held = 0;  // bytes in the pipe, not yet sent on

    // Moves what socket `fd` (non-blocking) holds into the empty pipe, up to kCapacity, and
    // returns how much. `ec`: eof at the end of the stream, would_block when nothing is there.
    std::size_t fillFrom(int fd, boost::system::error_code& ec);
    // Sends what the pipe holds to socket `fd` (non-blocking) until the socket takes no more
    // (`ec` would_block) or the pipe is empty.
    void drainTo(int fd, boost::system::error_code& ec);

    // What one splice into the pipe moves at most: the most an unprivileged process may ask
    // for by default (pipe-max-size). Each cycle of a bulk transfer wakes both peers once, so
    // the fewer cycles per byte, the less the relay spends waking them.
    static constexpr std::size_t kCapacity = 1024 * 1024;

private:
    int readFd_ = -1;
    int writeFd_ = -1;
};

}  // namespace clash
