// POSIX signals through a socket pair: the handler only writes a byte, a notifier on the GUI
// thread reads it and runs the callback.
#include "app/platform/quit_signals.h"

#include <QObject>
#include <QPointer>
#include <QSocketNotifier>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

namespace quitsignals {
namespace {

int wakeFds[2] = {-1, -1};

extern "C" void onSignal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeFds[1], &byte, 1);
    errno = saved;
}

struct Callbacks {
    QPointer<QObject> context;
    std::function<void()> quit;
};

Callbacks& callbacks() {
    static Callbacks instance;
    return instance;
}

}  // namespace

void install(QObject* context, std::function<void()> quit, std::function<void()> sessionEnding) {
    // The session's end reaches Qt programs here as SIGTERM or through the session manager.
    (void)sessionEnding;
    callbacks() = Callbacks{context, std::move(quit)};
    if (wakeFds[0] >= 0) {
        return;
    }
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, wakeFds) != 0) {
        return;  // no way to hear signals: they end the program as before
    }
    ::fcntl(wakeFds[1], F_SETFL, O_NONBLOCK);
    auto* notifier = new QSocketNotifier(wakeFds[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
        char bytes[16];
        [[maybe_unused]] const ssize_t read = ::read(wakeFds[0], bytes, sizeof bytes);
        Callbacks& c = callbacks();
        if (c.context && c.quit) {
            c.quit();
        }
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        ::sigaction(signal, &action, nullptr);
    }
}

}  // namespace quitsignals
