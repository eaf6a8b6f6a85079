// The system asking the program to end, turned into calls on the GUI thread: SIGTERM, SIGINT and
// SIGHUP on Linux; on Windows console control events (Ctrl+C, the console closing, log-off,
// shut-down) and the session's end (WM_QUERYENDSESSION / WM_ENDSESSION).
#pragma once

#include <functional>

class QObject;

namespace quitsignals {

// `quit` runs on the GUI thread when the program is asked to end (it is expected to leave the
// event loop). `sessionEnding` runs at once, on the GUI thread, when the session ends and the
// program may be stopped without a further chance to clean up. Both live as long as `context`.
// Installs once per process; later calls replace the callbacks.
void install(QObject* context, std::function<void()> quit, std::function<void()> sessionEnding);

}  // namespace quitsignals
