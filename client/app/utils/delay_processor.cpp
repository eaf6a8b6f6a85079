/*
 * Passes a recorded delay through untouched, the failed and untested marks included.
 */
#include "app/utils/delay_processor.h"

namespace DelayProcessor {

qint64 processDelay(qint64 delay) {
    return delay;
}

}  // namespace DelayProcessor
