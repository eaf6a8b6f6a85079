// The groups' periodic health checks (url-test, fallback, load-balance): which are due, and
// running them without holding anything but what they measure.
#pragma once

#include "common/clock.h"
#include "engine/running_config.h"

#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>

namespace clash {

// Starts the checks that are due in `config`'s groups: each member's delay is measured on its
// own strand of `ioc`, recorded in `book`, the group chooses again, and `changed` runs.
void startDueHealthChecks(const std::shared_ptr<const RunningConfig>& config, asio::io_context& ioc,
                          const std::shared_ptr<const Clock>& clock,
                          const std::shared_ptr<DelayBook>& book, std::function<void()> changed);

// What GET /proxies reports of one outbound.
ProxyInfo proxyInfo(const Outbound& outbound, const DelayBook& book);

}  // namespace clash
