// One row of the connections table as the screen shows it, and how a new snapshot becomes rows:
// sorted oldest first, each connection's rate worked out against the previous snapshot.
#pragma once

#include "app/bean/connection_bean.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <chrono>

// Every field is display text.
struct ConnectionShow {
    QString id;
    QString host;  // the host name, or destination IP and port when the core has none
    QString network;
    QString process;
    QString type;
    QString chains;
    QString rule;
    QString speed;
    QString upload;
    QString download;
    QString sourceIP;
    QString time;  // the start, relative to now ("5 分钟前")

    friend bool operator==(const ConnectionShow&, const ConnectionShow&) = default;
};

// The rate text of a connection whose counters grew by `upDelta` and `downDelta` bytes in
// `elapsed`: "↑ 2.0 KB/s", a line break, "↓ 500.0 Byte/s"; "-" when neither changed. A
// non-positive `elapsed` (no earlier sample to measure against) counts as one second.
QString rateText(qint64 upDelta, qint64 downDelta, std::chrono::milliseconds elapsed);

// The rule as the table and the detail dialog show it: the rule, and " :: " with its payload
// when it has one.
QString ruleText(const Connection& connection);

// The start time of a connection in milliseconds since the epoch; the smallest value when the
// core's text cannot be read (such connections sort first).
qint64 startMSecs(const QString& start);

// Sorts `current` in place by start, oldest first (ties keep the core's order), and returns its
// rows. `previous` is the connection list of the snapshot before, `elapsed` the time that passed
// between the two; a connection not in `previous` shows the rate "-". Connections are matched
// by id through a hash, so a snapshot costs one pass over each list.
QList<ConnectionShow> toShow(const QList<Connection>& previous, QList<Connection>& current,
                             std::chrono::milliseconds elapsed,
                             const QDateTime& now = QDateTime::currentDateTime());
// The same, given also the rows made from `previous` (in its order): texts of fields that did not
// change are taken over from them instead of being built again.
QList<ConnectionShow> toShow(const QList<Connection>& previous,
                             const QList<ConnectionShow>& previousRows, QList<Connection>& current,
                             std::chrono::milliseconds elapsed, const QDateTime& now);
