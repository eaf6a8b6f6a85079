// gtest main for client tests: the tests run inside a QCoreApplication so that timers, sockets
// and coroutines have an event loop.
#include <gtest/gtest.h>
#include <QCoreApplication>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
