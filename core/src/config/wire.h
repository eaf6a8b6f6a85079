// Text forms of the core's enumerations as config.yaml and the controller use them.
#pragma once

#include "engine/engine_api.h"

#include <optional>
#include <string_view>

namespace clash {

std::string_view toWire(Mode mode);       // "Rule", "Global", "Direct"
std::string_view toWire(LogLevel level);  // "debug", "info", ...
// Case-insensitive: config files write "rule" as often as "Rule". "warn" is taken for "warning"
// wherever a level is read (profiles, config.yaml, the controller).
std::optional<Mode> modeFromText(std::string_view text);
std::optional<LogLevel> logLevelFromText(std::string_view text);

}  // namespace clash
