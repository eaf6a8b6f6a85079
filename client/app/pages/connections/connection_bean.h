// One row of the connections table, as it is kept and as the screen shows it, and how a new
// snapshot becomes rows: sorted oldest first, each connection's rate worked out against the
// previous snapshot.
#pragma once

#include "app/bean/connection_bean.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

#include <chrono>
#include <optional>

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

// The change of a connection's counters between two snapshots, per second.
struct Rate {
    qint64 up = 0;  // bytes per second, rounded
    qint64 down = 0;
    bool upMoved = false;  // the counter changed (its rate may still round to 0)
    bool downMoved = false;

    friend bool operator==(const Rate&, const Rate&) = default;
};

// Counters that grew by `upDelta` and `downDelta` bytes in `elapsed`. A non-positive `elapsed`
// (no earlier sample to measure against) counts as one second.
Rate rateOf(qint64 upDelta, qint64 downDelta, std::chrono::milliseconds elapsed);

// "↑ 2.0 KB/s", a line break, "↓ 500.0 Byte/s"; "-" when neither counter moved, or when there
// is no rate (a connection seen for the first time).
QString rateText(const std::optional<Rate>& rate);

// The rule as the table and the detail dialog show it: the rule, and " :: " with its payload
// when it has one.
QString ruleText(const Connection& connection);

// The start time of a connection in milliseconds since the epoch; the smallest value when the
// core's text cannot be read (such connections sort first).
qint64 startMSecs(const QString& start);

// The table's columns, in order; a row's cells and their changes are numbered by them.
enum class ConnectionColumn {
    Id,
    Host,
    Network,
    Type,
    Chains,
    Rule,
    Process,
    Speed,
    Upload,
    Download,
    SourceIP,
    Time,
};
constexpr int kConnectionColumns = 12;

// One table row as it is kept: the connection as the core last sent it, the texts that change
// only with its route (made when it first shows up or its route changes, taken over otherwise),
// its rate since the previous snapshot and its age as text. Sizes and the rate's text are made
// when a cell is shown (showOf, cell), so a snapshot formats only what is on screen.
struct ConnectionRow {
    Connection connection;
    QString host;     // the host name, or destination IP and port when the core has none
    QString network;  // upper case
    QString chains;   // joined with " / "
    QString rule;     // ruleText()
    // Names the texts above: rows with the same number have the same route texts, so telling a
    // changed route needs no text compared.
    quint64 route = 0;
    qint64 start = 0;          // startMSecs()
    std::optional<Rate> rate;  // none when seen for the first time or when nothing moved
    QString time;              // the start, relative to now ("5 分钟前")
};

// The text of one cell.
QString cell(const ConnectionRow& row, ConnectionColumn column);
// Every cell's text.
ConnectionShow showOf(const ConnectionRow& row);
// The columns whose cells differ between two rows of the same connection (bit i: column i),
// found from the counters, the rate and the route, without formatting a text.
quint32 changedCells(const ConnectionRow& before, const ConnectionRow& after);

// The rows of a new snapshot: `current` sorted by start, oldest first (ties keep the core's
// order). `previous` are the rows of the snapshot before and `previousIndex` their positions by
// id; `elapsed` is the time between the two snapshots. Each connection is matched by id through
// the index, so a snapshot costs one pass over it.
QList<ConnectionRow> makeRows(QList<Connection> current, const QList<ConnectionRow>& previous,
                              const QHash<QString, qsizetype>& previousIndex,
                              std::chrono::milliseconds elapsed,
                              const QDateTime& now = QDateTime::currentDateTime());

// The display rows of `current` against `previous`: `current` is sorted in place by start,
// oldest first, and a connection not in `previous` shows the rate "-".
QList<ConnectionShow> toShow(const QList<Connection>& previous, QList<Connection>& current,
                             std::chrono::milliseconds elapsed,
                             const QDateTime& now = QDateTime::currentDateTime());
