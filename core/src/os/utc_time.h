// Calendar time in UTC from seconds since the epoch, through the system's thread-safe call
// (gmtime_r on POSIX systems, gmtime_s on Windows).
#pragma once

#include <ctime>

namespace clash::os {

// False, with `out` untouched, when the system cannot express `seconds` (Windows refuses times
// before 1970).
bool utcTime(std::time_t seconds, std::tm& out);

}  // namespace clash::os
