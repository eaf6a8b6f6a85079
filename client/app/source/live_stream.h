// A controller stream that comes back by itself: LiveStream owns the current subscription and,
// when it fails or ends, opens a new one after a growing pause. Screens that show live data
// (connections, traffic) use it so that a restarted controller or a dropped socket does not
// leave them frozen on the last message; isUp() tells them whether what they show is current.
#pragma once

#include "app/source/request_error.h"
#include "app/source/request_stream.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

// The pause before reopening after the attempt-th failure in a row: 1 s, 2 s, 4 s, ... at most
// 30 s. Negative attempts count as the first.
std::chrono::milliseconds streamBackoff(int attempt);

template <class T>
class LiveStream {
public:
    using Open = std::function<std::unique_ptr<StreamSubscription<T>>()>;
    // Runs the callback once after the delay. The default runs it on a single-shot timer of the
    // context object, so a pending reopen dies with the context.
    using Schedule = std::function<void(std::chrono::milliseconds, std::function<void()>)>;
    using OnData = std::function<void(std::optional<T>)>;

    LiveStream(QObject* context, Open open, Schedule schedule = {})
        : _context(context), _open(std::move(open)), _schedule(std::move(schedule)) {
        if (!_schedule) {
            _schedule = [context = QPointer<QObject>(context)](std::chrono::milliseconds delay,
                                                               std::function<void()> run) {
                if (context) {
                    QTimer::singleShot(delay, context.data(), std::move(run));
                }
            };
        }
    }
    LiveStream(const LiveStream&) = delete;
    LiveStream& operator=(const LiveStream&) = delete;
    ~LiveStream() {
        _onUpChanged = {};
        stop();
    }

    // Opens the stream now (closing a running one first); every decoded message goes to
    // `onData`, a JSON null as nothing.
    void start(OnData onData) {
        stop();
        _onData = std::move(onData);
        _running = true;
        _attempt = 0;
        openNow();
    }

    // Closes the stream and cancels a pending reopen; no callback runs afterwards, not even
    // the one for isUp() turning false (the caller knows).
    void stop() {
        _running = false;
        _token = std::make_shared<int>(0);  // every callback of the old token goes quiet
        _subscription.reset();
        _up = false;
    }

    bool isRunning() const { return _running; }
    // True from the first message after (re)opening until the stream fails or ends.
    bool isUp() const { return _up; }
    // Failures in a row since the last message; the next pause is streamBackoff(attempt()).
    int attempt() const { return _attempt; }
    // Told on every change of isUp().
    void setOnUpChanged(std::function<void(bool)> onUpChanged) {
        _onUpChanged = std::move(onUpChanged);
    }

private:
    using Token = std::weak_ptr<int>;

    void openNow() {
        ++_generation;
        const int generation = _generation;
        const Token alive = _token;
        try {
            _subscription = _open();
        } catch (...) {
            reportUnhandledStreamError(std::current_exception());
            _subscription.reset();
        }
        if (!_subscription) {
            goDown();
            return;
        }
        // Each callback checks the token first: after stop() or destruction it is expired, and
        // a callback that destroyed this object must not touch it afterwards.
        _subscription->listen(
            _context,
            [this, alive, generation](std::optional<T> element) {
                if (!current(alive, generation)) {
                    return;
                }
                if (!_up) {
                    _attempt = 0;
                    setUp(true);
                    if (alive.expired()) {
                        return;
                    }
                }
                if (_onData) {
                    const OnData onData = _onData;  // the callback may replace or destroy us
                    onData(std::move(element));
                }
            },
            [this, alive, generation](const std::exception_ptr& error) {
                if (!current(alive, generation)) {
                    return;
                }
                if (!isConnectionFailure(error)) {
                    // A message that cannot be decoded: dropped, the stream goes on.
                    reportUnhandledStreamError(error);
                    return;
                }
                goDown();
            },
            [this, alive, generation] {
                if (current(alive, generation)) {
                    goDown();
                }
            });
    }

    bool current(const Token& alive, int generation) const {
        return !alive.expired() && _running && generation == _generation;
    }

    static bool isConnectionFailure(const std::exception_ptr& error) {
        try {
            std::rethrow_exception(error);
        } catch (const RequestError& e) {
            return e.kind() == RequestError::Kind::connectionError;
        } catch (...) {
            return false;
        }
    }

    // The stream failed or ended: drop it and try again after the back-off. A failure and the
    // end of the same connection come as two events; the first one bumps the generation, so
    // the second is ignored.
    void goDown() {
        ++_generation;
        _subscription.reset();
        const Token alive = _token;
        const std::chrono::milliseconds delay = streamBackoff(_attempt);
        ++_attempt;
        setUp(false);
        if (alive.expired() || !_running) {
            return;  // told down, and stopped or destroyed by the listener
        }
        const int generation = _generation;
        _schedule(delay, [this, alive, generation] {
            if (current(alive, generation)) {
                openNow();
            }
        });
    }

    void setUp(bool up) {
        if (_up == up) {
            return;
        }
        _up = up;
        if (_onUpChanged) {
            const auto onUpChanged = _onUpChanged;
            onUpChanged(up);
        }
    }

    QObject* _context;
    Open _open;
    Schedule _schedule;
    OnData _onData;
    std::function<void(bool)> _onUpChanged;
    std::unique_ptr<StreamSubscription<T>> _subscription;
    std::shared_ptr<int> _token = std::make_shared<int>(0);
    int _generation = 0;
    int _attempt = 0;
    bool _running = false;
    bool _up = false;
};
