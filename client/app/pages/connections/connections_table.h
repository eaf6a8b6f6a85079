// The rows of the connections table, kept up to date from the core's snapshots: rates against
// the previous snapshot, a text filter, and a pause that freezes what is shown while snapshots
// keep arriving. The list model is changed in place (closed connections removed, new ones
// appended, changed cells signalled), never rebuilt; which cells changed is found from the
// counters and the route, and cell texts are made only when the view shows them.
#pragma once

#include "app/bean/connection_bean.h"
#include "app/component/keyed_list_model.h"
#include "app/pages/connections/connection_bean.h"

#include <QDateTime>
#include <QHash>
#include <QString>

#include <chrono>
#include <optional>

using ConnectionsModel = KeyedListModel<ConnectionRow>;

class ConnectionsTable {
public:
    using Clock = std::chrono::steady_clock;

    explicit ConnectionsTable(QObject* modelParent = nullptr);
    ConnectionsTable(const ConnectionsTable&) = delete;
    ConnectionsTable& operator=(const ConnectionsTable&) = delete;

    ConnectionsModel* model() { return _model; }
    const ConnectionsModel* model() const { return _model; }

    // A snapshot that arrived at `at`; rates are its change against the previous one divided by
    // the time between the two. Nothing (a JSON null) stands for an empty snapshot.
    void update(std::optional<Snapshot> snapshot, Clock::time_point at = Clock::now(),
                const QDateTime& now = QDateTime::currentDateTime());

    // The last snapshot's totals and its connections, oldest first (whatever is shown).
    qint64 uploadTotal() const { return _uploadTotal; }
    qint64 downloadTotal() const { return _downloadTotal; }
    const QList<ConnectionRow>& rows() const { return keepsOwnRows() ? _rows : _model->rows(); }
    // Whether the last snapshot holds the connection `id`.
    bool holds(const QString& id) const { return _live.contains(id); }

    // Keeps the rows whose host, rule, chain or process contains `text` (any case); empty shows
    // every row.
    void setFilter(const QString& text);
    const QString& filter() const { return _filter; }
    bool isFiltered() const { return !_filter.isEmpty(); }
    static bool matches(const ConnectionRow& row, const QString& text);

    // While paused the rows stay as they are; resuming shows the last snapshot.
    void setPaused(bool paused);
    bool isPaused() const { return _paused; }

    // The ids of the rows on screen, in row order.
    QList<QString> shownIds() const;

private:
    // Unfiltered and running, the model's rows are the last snapshot's: the table keeps no copy.
    bool keepsOwnRows() const { return _paused || !_filter.isEmpty(); }
    void show(QList<ConnectionRow> rows);

    ConnectionsModel* _model;
    qint64 _uploadTotal = 0;
    qint64 _downloadTotal = 0;
    QList<ConnectionRow> _rows;       // every connection of the last snapshot, when keepsOwnRows()
    QHash<QString, qsizetype> _live;  // id -> index in _rows
    QList<ConnectionRow> _frozen;     // what a pause shows
    std::optional<Clock::time_point> _lastAt;
    QString _filter;
    bool _paused = false;
};
