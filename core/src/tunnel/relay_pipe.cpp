#include "tunnel/relay_pipe.h"

#include "os/file_limit.h"

#if defined(__linux__)
#include <fcntl.h>
#include <unistd.h>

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
    if (held == 0 && s.size() < kSpare) {
        s.emplace_back(readFd_, writeFd_);
    } else {
        ::close(readFd_);
        ::close(writeFd_);
    }
    readFd_ = writeFd_ = -1;
    held = 0;
}

#else

bool RelayPipe::acquire() {
    return false;
}

void RelayPipe::release() {}

#endif

}  // namespace clash
