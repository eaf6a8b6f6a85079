// Where the two Qt versions this client builds with differ: Debian's 6.4 on Linux, 6.8 in the
// Windows build. Each difference is settled once here, so the code that uses it has one path.
#pragma once

#include <QDateTime>
#include <QWebSocket>
#include <QtGlobal>
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
#include <QTimeZone>
#endif

namespace qtcompat {

// A WebSocket's failure signal: errorOccurred since Qt 6.5 (which deprecates the overloaded
// error signal), error before.
inline constexpr auto webSocketError =
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    &QWebSocket::errorOccurred;
#else
    qOverload<QAbstractSocket::SocketError>(&QWebSocket::error);
#endif

// A moment in UTC from milliseconds since the epoch: Qt 6.5 takes a time zone (and deprecates
// the time-spec form), 6.4 a time spec.
inline QDateTime utcFromMSecsSinceEpoch(qint64 ms) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    return QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::UTC);
#else
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
#endif
}

}  // namespace qtcompat
