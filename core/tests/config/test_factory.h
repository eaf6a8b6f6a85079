// The proxy factory of the configuration tests: it builds "test" proxies (which refuse every
// dial), refuses one marked "broken" as a real factory refuses malformed fields, and leaves
// every other type to the caller.
#pragma once

#include "config/config_error.h"
#include "outbound/outbound.h"

#include <yaml-cpp/yaml.h>

#include <memory>

namespace testing_support {

class TestProxy final : public clash::Outbound {
public:
    explicit TestProxy(std::string n) : Outbound(std::move(n)) {}
    std::string_view typeName() const override { return "Http"; }
    boost::asio::awaitable<std::unique_ptr<clash::ProxyStream>> dialTcp(
        const clash::Metadata&, std::vector<std::string>&, clash::error_code& ec) override {
        ec = boost::asio::error::connection_refused;
        co_return nullptr;
    }
};

inline std::unique_ptr<clash::Outbound> testFactory(const YAML::Node& n) {
    if (n["type"].Scalar() != "test")
        return nullptr;
    if (n["broken"])
        throw clash::ConfigError("proxy \"" + n["name"].Scalar() + "\": missing server");
    return std::make_unique<TestProxy>(n["name"].Scalar());
}

}  // namespace testing_support
