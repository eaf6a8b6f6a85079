// The one place that turns a delay the core recorded into the figure a screen shows. The figure
// is the measurement itself: users compare nodes by it, so it must not be adjusted.
#pragma once

#include <QtGlobal>

namespace DelayProcessor {

// Milliseconds in, milliseconds out, unchanged (0 marks a failed test, below 0 an untested one).
qint64 processDelay(qint64 delay);

}  // namespace DelayProcessor
