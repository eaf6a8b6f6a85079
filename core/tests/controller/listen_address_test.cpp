/*
 * Feeds listen addresses through parseListenAddress() and compares endpointText() of the result
 * with the expected text, one test per table row. A loopback address is kept as written and any
 * other host becomes 127.0.0.1. A missing or unusable port becomes 0.
 */
#include "controller/listen_address.h"

#include <gtest/gtest.h>

namespace clash::controller {
namespace {

struct AddressCase {
    const char* input;
    const char* expected;
};

class ListenAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ListenAddressTest, StaysOnLoopback) {
    EXPECT_EQ(endpointText(parseListenAddress(GetParam().input)), GetParam().expected)
        << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ListenAddressTest,
    ::testing::Values(
        AddressCase{"127.0.0.1:14567", "127.0.0.1:14567"},  // what the client sends
        AddressCase{"127.0.0.5:9090", "127.0.0.5:9090"}, AddressCase{"[::1]:9090", "[::1]:9090"},
        AddressCase{":9090", "127.0.0.1:9090"}, AddressCase{"localhost:9090", "127.0.0.1:9090"},
        // No secret: never on an address others can reach.
        AddressCase{"0.0.0.0:9090", "127.0.0.1:9090"},
        AddressCase{"192.168.1.20:9090", "127.0.0.1:9090"},
        AddressCase{"[::]:9090", "127.0.0.1:9090"},
        // Unusable ports: let the system choose.
        AddressCase{"127.0.0.1:99999", "127.0.0.1:0"}, AddressCase{"127.0.0.1:", "127.0.0.1:0"},
        AddressCase{"127.0.0.1:12ab", "127.0.0.1:0"}, AddressCase{"127.0.0.1", "127.0.0.1:0"},
        AddressCase{"", "127.0.0.1:0"}, AddressCase{"[::1", "127.0.0.1:0"}));

}  // namespace
}  // namespace clash::controller
