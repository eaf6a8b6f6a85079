// Waits for a QCoro task from test code, running the event loop meanwhile, and hands back its
// value or rethrows its exception. Gives up (and fails the test) after `limit`.
#pragma once

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

namespace testsupport {

namespace detail {
template <class T>
QCoro::Task<> capture(QCoro::Task<T> task, std::optional<T>& value, std::exception_ptr& error,
                      bool& done) {
    try {
        value.emplace(co_await std::move(task));
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
}

inline QCoro::Task<> captureVoid(QCoro::Task<> task, std::exception_ptr& error, bool& done) {
    try {
        co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
}

inline void spinUntil(const bool& done, std::chrono::milliseconds limit) {
    QDeadlineTimer deadline(limit);
    while (!done && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    if (!done) {
        throw std::runtime_error("task did not finish in time");
    }
}
}  // namespace detail

template <class T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    auto runner = detail::capture(std::move(task), value, error, done);
    detail::spinUntil(done, limit);
    if (error) {
        std::rethrow_exception(error);
    }
    return std::move(*value);
}

inline void runTask(QCoro::Task<> task,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::exception_ptr error;
    bool done = false;
    auto runner = detail::captureVoid(std::move(task), error, done);
    detail::spinUntil(done, limit);
    if (error) {
        std::rethrow_exception(error);
    }
}

// Runs the event loop for `duration` (timers and sockets proceed meanwhile).
inline void spin(std::chrono::milliseconds duration) {
    QDeadlineTimer deadline(duration);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(
            QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents,
            static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
    }
}

// Runs the event loop until `condition()` holds or `limit` passes; returns the condition.
template <class F>
bool spinUntil(F condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    QDeadlineTimer deadline(limit);
    while (!condition() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return condition();
}

}  // namespace testsupport
