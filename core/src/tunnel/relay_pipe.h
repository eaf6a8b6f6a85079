// A pipe for moving a plain TCP relay's bytes with splice(2): socket to pipe to socket, without
// copying them through user space. Like the relay buffers, a pipe is taken only while a socket
// has data and handed back when it is drained, so an idle connection holds no descriptors
// beyond its two sockets; each thread keeps a few spare ones.
#pragma once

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

    // What one splice into the pipe moves at most.
    static constexpr std::size_t kCapacity = 256 * 1024;

private:
    int readFd_ = -1;
    int writeFd_ = -1;
};

}  // namespace clash
