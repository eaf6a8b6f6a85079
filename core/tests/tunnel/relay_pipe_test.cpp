// The relay's pipes: taken while bytes flow, handed back empty for reuse, never handed back
// with bytes of one connection still in them, and never taken from the listeners' last slots.
#include "tunnel/relay_pipe.h"

#include "os/file_limit.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <set>
#include <vector>

namespace clash {
namespace {

bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(RelayPipe, AnEmptyPipeIsReused) {
    int readFd = -1, writeFd = -1;
    {
        RelayPipe pipe;
        ASSERT_TRUE(pipe.acquire());
        readFd = pipe.readFd();
        writeFd = pipe.writeFd();
    }
    RelayPipe again;
    ASSERT_TRUE(again.acquire());
    EXPECT_EQ(again.readFd(), readFd);
    EXPECT_EQ(again.writeFd(), writeFd);
    EXPECT_EQ(again.held, 0u);
}

TEST(RelayPipe, APipeHoldingBytesIsClosedNotReused) {
    RelayPipe pipe;
    ASSERT_TRUE(pipe.acquire());
    const int readFd = pipe.readFd(), writeFd = pipe.writeFd();
    ASSERT_EQ(::write(writeFd, "abc", 3), 3);
    pipe.held = 3;  // as the relay leaves it when the sending side failed
    pipe.release();
    EXPECT_FALSE(pipe);
    EXPECT_FALSE(isOpen(readFd));
    EXPECT_FALSE(isOpen(writeFd));
    RelayPipe next;
    ASSERT_TRUE(next.acquire());
    char byte = 0;
    EXPECT_EQ(::read(next.readFd(), &byte, 1), -1) << "a fresh pipe is empty";
}

TEST(RelayPipe, SparesAreBounded) {
    std::set<int> descriptors;
    {
        std::vector<RelayPipe> many(40);
        for (auto& p : many) {
            ASSERT_TRUE(p.acquire());
            descriptors.insert(p.readFd());
        }
    }
    // Forty released, a handful kept: the rest were closed.
    int stillOpen = 0;
    for (int fd : descriptors)
        stillOpen += isOpen(fd) ? 1 : 0;
    EXPECT_GT(stillOpen, 0);
    EXPECT_LT(stillOpen, 40);
}

TEST(RelayPipe, PipesAreNonBlocking) {
    RelayPipe pipe;
    ASSERT_TRUE(pipe.acquire());
    EXPECT_TRUE(::fcntl(pipe.readFd(), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(pipe.writeFd(), F_GETFL) & O_NONBLOCK);
}

TEST(RelayPipe, LeavesTheListenersSlotsFree) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 100'000)
        GTEST_SKIP() << "the open-file limit is too high to fill the table";
    // Pipes held first, so none can come from the thread's spares.
    std::vector<RelayPipe> held(40);
    for (auto& p : held)
        ASSERT_TRUE(p.acquire());
    std::vector<int> filler;  // every free descriptor below the listeners' slots
    for (;;) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << "the table filled up before the listeners' slots";
        if (os::inListenerSlots(fd)) {
            ::close(fd);
            break;
        }
        filler.push_back(fd);
    }
    RelayPipe pipe;
    EXPECT_FALSE(pipe.acquire()) << "only the listeners' slots were free";
    const int listener = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(listener, 0) << "the pipe gave its slots back";
    ::close(listener);

    for (int i = 0; i < 2; ++i) {
        ::close(filler.back());
        filler.pop_back();
    }
    EXPECT_TRUE(pipe.acquire()) << "room below the slots again";
    for (int fd : filler)
        ::close(fd);
}

}  // namespace
}  // namespace clash
