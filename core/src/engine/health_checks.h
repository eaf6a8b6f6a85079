// The periodic health checks of groups (url-test, fallback, load-balance) and of proxy providers:
// which are due (a lazy one only when it carried a connection since its last check), and running
// them without holding anything but what they measure.
#pragma once

#include "common/clock.h"
#include "engine/running_config.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace clash {

class ProviderSet;

// Measures each of `members` with `url` on its own strand of `ioc`, records the delays in `book`
// under that address, lets the groups of `config` choose again and runs `changed` after each;
// returns when every member has been measured.
asio::awaitable<void> checkMembers(std::shared_ptr<const RunningConfig> config,
                                   std::vector<Outbound*> members, std::string url,
                                   std::chrono::milliseconds timeout, asio::io_context& ioc,
                                   std::shared_ptr<const Clock> clock,
                                   std::shared_ptr<DelayBook> book, std::function<void()> changed);

// Starts the checks that are due in `config`'s groups.
void startDueHealthChecks(const std::shared_ptr<const RunningConfig>& config, asio::io_context& ioc,
                          const std::shared_ptr<const Clock>& clock,
                          const std::shared_ptr<DelayBook>& book, std::function<void()> changed);

// Starts the health checks that are due of the proxy providers in `providers`, over their
// proxies as `config` built them.
void startDueProviderChecks(const std::shared_ptr<const RunningConfig>& config,
                            const ProviderSet& providers, asio::io_context& ioc,
                            const std::shared_ptr<const Clock>& clock,
                            const std::shared_ptr<DelayBook>& book, std::function<void()> changed);

// What GET /proxies reports of one outbound.
ProxyInfo proxyInfo(const Outbound& outbound, const DelayBook& book);

}  // namespace clash
