// Routing requests that undo the TUN routing when the process ends without stopping TUN: on
// exit() and on SIGTERM, SIGINT and SIGHUP. The handler sends them and then hands the signal to
// whatever handled it before (the program's own, or the default that ends the process). Linux.
#pragma once

#include <cstdint>
#include <vector>

namespace clash::os {

// Replaces what is armed with `requests` (netlink messages back to back); empty disarms.
void armExitCleanup(const std::vector<std::uint8_t>& requests);

}  // namespace clash::os
