// Random (version 4) UUIDs for connection ids.
#pragma once

#include <string>

namespace clash {

std::string makeUuid();

}  // namespace clash
