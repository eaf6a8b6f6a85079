#include "protocol/factory.h"

namespace clash::protocol {

std::unique_ptr<Outbound> makeOutbound(const YAML::Node&) { return nullptr; }

}  // namespace clash::protocol
