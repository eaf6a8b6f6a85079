/*
 * Keeps two stages apart: update() always turns a snapshot into the full row list, and show()
 * copies the rows that pass the filter into the model. Pausing swaps the source of show() for a
 * frozen copy, so snapshots go on being processed and rates stay measured between neighbouring
 * snapshots. In both sources the rows and connections are parallel lists that must be replaced
 * together.
 */
#include "app/pages/connections/connections_table.h"

namespace {

std::vector<ConnectionsModel::Role> columns() {
    using R = ConnectionRow;
    // Captures a pointer to a member, so one lambda serves every column; each role name is what
    // QML uses to reach the text.
    auto text = [](QString ConnectionShow::*field) {
        return [field](const R& row) { return QVariant(row.show.*field); };
    };
    return {
        {"connectionId", text(&ConnectionShow::id)},
        {"host", text(&ConnectionShow::host)},
        {"network", text(&ConnectionShow::network)},
        {"type", text(&ConnectionShow::type)},
        {"chains", text(&ConnectionShow::chains)},
        {"rule", text(&ConnectionShow::rule)},
        {"process", text(&ConnectionShow::process)},
        {"speed", text(&ConnectionShow::speed)},
        {"upload", text(&ConnectionShow::upload)},
        {"download", text(&ConnectionShow::download)},
        {"sourceIP", text(&ConnectionShow::sourceIP)},
        {"time", text(&ConnectionShow::time)},
    };
}

}  // namespace

ConnectionsTable::ConnectionsTable(QObject* modelParent)
    : _model(new ConnectionsModel(
          columns(), [](const ConnectionRow& row) { return row.show.id; }, modelParent)) {}

void ConnectionsTable::update(std::optional<Snapshot> snapshot, Clock::time_point at,
                              const QDateTime& now) {
    Snapshot next = snapshot ? std::move(*snapshot) : Snapshot::empty();
    // The first snapshot has nothing to be measured against and passes zero.
    const auto elapsed = _lastAt
                             ? std::chrono::duration_cast<std::chrono::milliseconds>(at - *_lastAt)
                             : std::chrono::milliseconds(0);
    // Must run before _last and _rows are replaced, since it compares against both. It also sorts
    // next.connections in place, so the indexes stored in _live below are taken only afterwards.
    _rows = toShow(_last.connections, _rows, next.connections, elapsed, now);
    _last = std::move(next);
    _lastAt = at;
    _live.clear();
    _live.reserve(_last.connections.size());
    for (qsizetype i = 0; i < _last.connections.size(); ++i) {
        _live.insert(_last.connections[i].id, i);
    }
    if (!_paused) {
        show();
    }
}

bool ConnectionsTable::matches(const ConnectionShow& row, const QString& text) {
    if (text.isEmpty()) {
        return true;
    }
    for (const QString* field : {&row.host, &row.rule, &row.chains, &row.process}) {
        if (field->contains(text, Qt::CaseInsensitive)) {
            return true;
        }
    }
    return false;
}

void ConnectionsTable::setFilter(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed == _filter) {
        return;
    }
    _filter = trimmed;
    show();
}

void ConnectionsTable::setPaused(bool paused) {
    if (paused == _paused) {
        return;
    }
    _paused = paused;
    if (_paused) {
        // Both lists are copied at the same moment because show() pairs them by index.
        _frozen = _rows;
        _frozenConnections = _last.connections;
        return;
    }
    _frozen.clear();
    _frozenConnections.clear();
    show();
}

QList<QString> ConnectionsTable::shownIds() const {
    QList<QString> ids;
    ids.reserve(_model->rowCount());
    for (const ConnectionRow& row : _model->rows()) {
        ids.append(row.show.id);
    }
    return ids;
}

void ConnectionsTable::show() {
    // Reading the frozen lists here lets a filter change take effect during a pause without
    // bringing in newer data.
    const QList<ConnectionShow>& rows = _paused ? _frozen : _rows;
    const QList<Connection>& connections = _paused ? _frozenConnections : _last.connections;
    QList<ConnectionRow> shown;
    shown.reserve(rows.size());
    for (qsizetype i = 0; i < rows.size(); ++i) {
        if (matches(rows[i], _filter)) {
            shown.append(ConnectionRow{rows[i], connections[i]});
        }
    }
    // The model receives the complete wanted list and works out the changes itself, matching rows
    // by the id function given in the constructor.
    _model->sync(std::move(shown));
}
