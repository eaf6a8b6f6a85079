// Windows: console control events (the program may have a console when started from one) and
// the session's end, seen by a native event filter on the GUI thread.
#include "app/platform/quit_signals.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <windows.h>

#include <atomic>

namespace quitsignals {
namespace {

struct Callbacks {
    QPointer<QObject> context;
    std::function<void()> quit;
    std::function<void()> sessionEnding;
};

Callbacks& callbacks() {
    static Callbacks instance;
    return instance;
}

std::atomic<bool> quitDone{false};

BOOL WINAPI onConsoleEvent(DWORD event) {
    QObject* context = callbacks().context.data();
    if (context == nullptr) {
        return FALSE;
    }
    QMetaObject::invokeMethod(
        context,
        [] {
            if (callbacks().quit) {
                callbacks().quit();
            }
            quitDone = true;
        },
        Qt::QueuedConnection);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // Windows ends the process when this handler returns: give the GUI thread its turn.
        for (int i = 0; i < 50 && !quitDone; ++i) {
            Sleep(100);
        }
    }
    return TRUE;
}

class SessionEndFilter : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override {
        if (type != "windows_generic_MSG" || message == nullptr) {
            return false;
        }
        const MSG* msg = static_cast<const MSG*>(message);
        // The answer to WM_QUERYENDSESSION may be the last chance: Windows can end the process
        // right after it without sending WM_ENDSESSION.
        if ((msg->message == WM_QUERYENDSESSION ||
             (msg->message == WM_ENDSESSION && msg->wParam == TRUE)) &&
            callbacks().context && callbacks().sessionEnding) {
            callbacks().sessionEnding();
        }
        (void)result;
        return false;  // Qt still answers the message itself
    }
};

}  // namespace

void install(QObject* context, std::function<void()> quit, std::function<void()> sessionEnding) {
    const bool first = !callbacks().quit && !callbacks().sessionEnding;
    callbacks() = Callbacks{context, std::move(quit), std::move(sessionEnding)};
    if (!first) {
        return;
    }
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    static SessionEndFilter filter;
    QCoreApplication::instance()->installNativeEventFilter(&filter);
}

}  // namespace quitsignals
