// Whether this process may create a TUN device. Real TUN comes later; for now the engine only
// refuses tun.enable where the device cannot be created.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace clash::os {

// nullopt when a TUN device can be created; otherwise a message saying why not.
std::optional<std::string> probeTun();

// Tests replace the probe (CI runs as root, where the real probe succeeds). Pass an empty
// function to restore the real one.
void setTunProbeForTesting(std::function<std::optional<std::string>()> probe);

}  // namespace clash::os
