// The whole core for a test: a home folder, the engine with its mixed port on a free port,
// profiles loaded from text, and curl fetching an origin's page through the mixed port.
#pragma once

#include "engine/engine.h"
#include "engine/engine_api.h"
#include "servers.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace testpeers {

// A test suite whose tests share one origin (nginx with a page of `PageSize` random bytes and a
// UDP echo), started before the first test and stopped after the last.
template <class Base = ::testing::Test, std::size_t PageSize = 4 * 1024 * 1024>
class OriginSuite : public Base {
protected:
    static void SetUpTestSuite() { origin_ = std::make_unique<Origin>(PageSize); }
    static void TearDownTestSuite() { origin_.reset(); }
    static Origin& origin() { return *origin_; }

private:
    static inline std::unique_ptr<Origin> origin_;
};

class CoreUnderTest {
public:
    explicit CoreUnderTest(clash::EngineOptions options = {});
    // Empty when the engine did not start; the test then fails on it.
    const std::optional<std::string>& startError() const { return startError_; }

    std::uint16_t port() const { return port_; }
    clash::EngineApi& engine() { return *engine_; }
    const TempDir& home() const { return home_; }

    // Loads a profile with this text; the error, or nothing.
    std::optional<std::string> load(const std::string& text);
    // curl through the mixed port (SOCKS5): the SHA-256 of the origin's big page, or what went
    // wrong ("curl exit 28", "size 123").
    std::string curlSha(const Origin& origin, int maxSeconds = 30);

private:
    TempDir home_;
    std::uint16_t port_ = 0;
    std::shared_ptr<clash::EngineApi> engine_;
    std::optional<std::string> startError_;
    int counter_ = 0;
};

}  // namespace testpeers
