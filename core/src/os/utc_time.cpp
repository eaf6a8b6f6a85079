/*
 * Wraps two calls that differ in argument order and in how they report success.
 */
#include "os/utc_time.h"

namespace clash::os {

bool utcTime(std::time_t seconds, std::tm& out) {
#if defined(_WIN32)
    return ::gmtime_s(&out, &seconds) == 0;
#else
    return ::gmtime_r(&seconds, &out) != nullptr;
#endif
}

}  // namespace clash::os
