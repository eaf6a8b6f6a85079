// Write-once process values and the user-facing error type.
#include "app/utils/constants.h"
#include "app/exceptions/message_exception.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace {

// Takes two process-wide values through one sequence: a read before any set must fail, the first
// set sticks, and a second set must fail without changing what is read. expectError runs a single
// step and passes only when it throws a std::logic_error whose text contains the member's name;
// any other exception type passes through it and fails the test. The early read works only if
// nothing else in the process has set that value before.
void expectError(const std::function<void()>& action, const char* member) {
    try {
        action();
        ADD_FAILURE() << "no error for " << member;
    } catch (const std::logic_error& e) {
        EXPECT_NE(std::string(e.what()).find(member), std::string::npos) << e.what();
    }
}

// One test per member: the values are process-wide and can be set only once.
TEST(Constants, HomeDirIsWriteOnce) {
    expectError([] { Constants::homeDir(); }, "homeDir");
    Constants::setHomeDir(QStringLiteral("/tmp/orvane-home"));
    EXPECT_EQ(Constants::homeDir(), QStringLiteral("/tmp/orvane-home"));
    expectError([] { Constants::setHomeDir(QStringLiteral("/elsewhere")); }, "homeDir");
    EXPECT_EQ(Constants::homeDir(), QStringLiteral("/tmp/orvane-home"));
}

TEST(Constants, RustAddrIsWriteOnce) {
    expectError([] { Constants::rustAddr(); }, "rustAddr");
    Constants::setRustAddr(QStringLiteral("127.0.0.1:12345"));
    EXPECT_EQ(Constants::rustAddr(), QStringLiteral("127.0.0.1:12345"));
    expectError([] { Constants::setRustAddr(QStringLiteral("127.0.0.1:1")); }, "rustAddr");
    EXPECT_EQ(Constants::rustAddr(), QStringLiteral("127.0.0.1:12345"));
}

TEST(Constants, IsDesktop) {
    EXPECT_TRUE(Constants::isDesktop);
}

TEST(MessageExceptionText, WhatCarriesThePrefixMessageDoesNot) {
    const MessageException e(QStringLiteral("未设置代理端口"));
    // what() is compared as UTF-8 bytes with the prefix in front, message() as the bare text.
    EXPECT_EQ(std::string(e.what()), "Exception: 未设置代理端口");
    EXPECT_EQ(e.message(), QStringLiteral("未设置代理端口"));
    EXPECT_THROW(throw MessageException(QStringLiteral("x")), std::runtime_error);
}

}  // namespace
