// Builds the upstream-protocol outbounds of a profile's `proxies` list.
#pragma once

#include "outbound/outbound.h"

namespace clash::protocol {

// Builds the proxy described by `node` (a map with at least `name` and `type`).
// Returns nullptr when the type is not an upstream protocol this core speaks, and an
// UnsupportedOutbound when it is one but asks for an extension this core does not speak (VLESS's
// flow, REALITY, another transport or plugin); throws ConfigError naming the proxy when its fields
// are unusable (unknown cipher, missing password, bad port, ...).
std::unique_ptr<Outbound> makeOutbound(const YAML::Node& node);

}  // namespace clash::protocol
