// Starting a task without waiting for it: its failure cannot reach a caller, so it is printed
// as an unhandled error (with what was being done) instead of vanishing.
#pragma once

#include <qcoro/qcorotask.h>
#include <QDebug>
#include <QString>

#include <exception>

inline void reportUnhandledError(const QString& what, const std::exception_ptr& error) {
    QString text = QStringLiteral("unknown error");
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        text = QString::fromUtf8(e.what());
    } catch (...) {
    }
    qWarning().noquote() << QStringLiteral("Unhandled error in %1: %2").arg(what, text);
}

template <class T>
QCoro::Task<> detachTask(QCoro::Task<T> task, QString what) {
    try {
        co_await std::move(task);
    } catch (...) {
        reportUnhandledError(what, std::current_exception());
    }
}
