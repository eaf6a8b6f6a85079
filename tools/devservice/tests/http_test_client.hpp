// A small HTTP/1.1 client for the service tests (Beast), bounded in time, plus raw byte exchanges.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::devservice::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct TestResponse {
    unsigned status = 0;
    Headers headers;  // names in lower case
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
    std::size_t headerCount(std::string_view name) const;
};

// One request on a fresh connection; throws std::runtime_error when no complete answer arrives.
TestResponse httpRequest(std::uint16_t port, std::string_view method, std::string_view target,
                         std::string_view body = {}, const Headers& headers = {});

struct RawResult {
    std::string received;  // everything read until the server closed or the deadline passed
    bool closedByServer = false;
};

// Sends `bytes` as they are, then reads until the server closes the connection or `deadline`
// passes.
RawResult rawExchange(std::uint16_t port, std::string_view bytes,
                      std::chrono::milliseconds deadline = std::chrono::seconds(10));

}  // namespace orvane::devservice::test
