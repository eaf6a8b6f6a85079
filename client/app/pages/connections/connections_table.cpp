/*
 * Turns each snapshot into rows and hands them to the list model through show(), which applies the
 * filter. The full set of rows is kept in _rows while a filter or a pause is on, and otherwise
 * only in the model. rows() picks between the two from _filter and _paused, so code that changes
 * either one has to fetch the rows first. _live follows the last snapshot even during a pause.
 */
#include "app/pages/connections/connections_table.h"

namespace {

std::vector<ConnectionsModel::Role> columns() {
    auto column = [](const char* name, ConnectionColumn which) {
        // The column is captured by value because the lambda outlives the call that makes it.
        return ConnectionsModel::Role{
            name, [which](const ConnectionRow& row) { return QVariant(cell(row, which)); }};
    };
    using C = ConnectionColumn;
    // In ConnectionColumn's order: changedCells() numbers the changes by it.
    return {
        column("connectionId", C::Id),   column("host", C::Host),
        column("network", C::Network),   column("type", C::Type),
        column("chains", C::Chains),     column("rule", C::Rule),
        column("process", C::Process),   column("speed", C::Speed),
        column("upload", C::Upload),     column("download", C::Download),
        column("sourceIP", C::SourceIP), column("time", C::Time),
    };
}

}  // namespace

ConnectionsTable::ConnectionsTable(QObject* modelParent)
    : _model(new ConnectionsModel(
          columns(), [](const ConnectionRow& row) { return row.connection.id; }, modelParent)) {
    _model->setDiffer(&changedCells);
}

void ConnectionsTable::update(std::optional<Snapshot> snapshot, Clock::time_point at,
                              const QDateTime& now) {
    Snapshot next = snapshot ? std::move(*snapshot) : Snapshot::empty();
    // The first snapshot has no predecessor, so its elapsed time is 0; two snapshots 1.5 s apart
    // give 1500.
    const auto elapsed = _lastAt
                             ? std::chrono::duration_cast<std::chrono::milliseconds>(at - *_lastAt)
                             : std::chrono::milliseconds(0);
    // rows() still returns the previous snapshot's connections, hidden ones included, and _live
    // still belongs to them. Both may be replaced only after makeRows() has used them.
    QList<ConnectionRow> rows =
        makeRows(std::move(next.connections), this->rows(), _live, elapsed, now);
    _uploadTotal = next.uploadTotal;
    _downloadTotal = next.downloadTotal;
    _lastAt = at;
    _live.clear();
    _live.reserve(rows.size());
    for (qsizetype i = 0; i < rows.size(); ++i) {
        _live.insert(rows[i].connection.id, i);
    }
    // During a pause the new rows are stored but not shown, ready for the resume.
    if (_paused) {
        _rows = std::move(rows);
    } else if (keepsOwnRows()) {
        _rows = std::move(rows);
        show(_rows);
    } else {
        show(std::move(rows));
    }
}

bool ConnectionsTable::matches(const ConnectionRow& row, const QString& text) {
    if (text.isEmpty()) {
        return true;
    }
    for (const QString* field :
         {&row.host, &row.rule, &row.chains, &row.connection.metadata.processPath}) {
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
    // Taken before _filter changes: afterwards rows() could look in _rows while the rows are still
    // only in the model.
    QList<ConnectionRow> all = rows();
    _filter = trimmed;
    if (_paused) {
        // _frozen is unfiltered, so a filter can be widened during a pause and bring rows back.
        show(_frozen);
        return;
    }
    _rows = keepsOwnRows() ? all : QList<ConnectionRow>();
    show(std::move(all));
}

void ConnectionsTable::setPaused(bool paused) {
    if (paused == _paused) {
        return;
    }
    if (paused) {
        // Read before _paused is set, since from then on rows() returns _rows. An active filter
        // does not narrow this copy.
        _rows = rows();
        _frozen = _rows;
        _paused = true;
        return;
    }
    // Cleared first so that keepsOwnRows() depends on the filter alone; without one, _rows stays
    // empty and the model holds the rows.
    _paused = false;
    _frozen.clear();
    QList<ConnectionRow> all = std::exchange(_rows, {});
    if (keepsOwnRows()) {
        _rows = all;
    }
    show(std::move(all));
}

// Reads the model, so a filter narrows the ids, and during a pause they are those of the frozen
// rows.
QList<QString> ConnectionsTable::shownIds() const {
    QList<QString> ids;
    ids.reserve(_model->rowCount());
    for (const ConnectionRow& row : _model->rows()) {
        ids.append(row.connection.id);
    }
    return ids;
}

// Shows `rows` (every connection, or the frozen ones), narrowed by the filter.
void ConnectionsTable::show(QList<ConnectionRow> rows) {
    if (_filter.isEmpty()) {
        _model->sync(std::move(rows));
        return;
    }
    QList<ConnectionRow> shown;
    for (const ConnectionRow& row : rows) {
        if (matches(row, _filter)) {
            shown.append(row);
        }
    }
    _model->sync(std::move(shown));
}
