/*
 * Mirrors the log buffer in a list model, giving each line a running number as its key.
 * `_firstSeq` and `_nextSeq` bracket the numbers of the lines now in the buffer, and the append,
 * drop and clear handlers must move them in step with it. The search only decides which lines get
 * a row, never how they are numbered.
 */
#include "app/pages/logs/logs_page.h"

#include "app/source/core_config.h"
#include "app/source/logs_subscription.h"

namespace {

std::vector<LogsModel::Role> logRoles() {
    return {
        {"lineTime", [](const LogRow& r) { return QVariant(LogsPageState::timeText(r.line)); }},
        {"level", [](const LogRow& r) { return QVariant(toWire(r.line.type)); }},
        {"payload", [](const LogRow& r) { return QVariant(r.line.payload); }},
        {"lineText", [](const LogRow& r) { return QVariant(LogsPageState::lineText(r.line)); }},
    };
}

}  // namespace

// Rows are keyed by number because two lines may have the same time, level and text.
LogsPageState::LogsPageState(QObject* parent)
    : PageState(parent),
      _model(new LogsModel(
          logRoles(), [](const LogRow& row) { return row.seq; }, this)) {}

// The listener captures `this` and is not a Qt connection, so it must be removed by hand; 0 means
// none was registered.
LogsPageState::~LogsPageState() {
    if (_logs != nullptr && _listener != 0) {
        _logs->removeListener(_listener);
    }
}

void LogsPageState::attached() {
    _coreConfig = get<CoreConfig>();
    _logs = get<LogsSubscription>();
    if (_coreConfig != nullptr) {
        connect(_coreConfig, &CoreConfigBase::clashChanged, this, &LogsPageState::levelChanged);
    }
    if (_logs == nullptr) {
        return;
    }
    connect(_logs, &LogsSubscription::lineAppended, this, &LogsPageState::onAppended);
    connect(_logs, &LogsSubscription::oldestLineRemoved, this, &LogsPageState::onOldestRemoved);
    connect(_logs, &LogsSubscription::cleared, this, &LogsPageState::onCleared);
    _listener = _logs->addListener([this] { emit linesChanged(); });
    // Lines already buffered are numbered from 0: with three of them the rows get 0, 1 and 2, and
    // the next appended line gets 3.
    _nextSeq = static_cast<quint64>(_logs->lines().size());
    QList<LogRow> rows;
    quint64 seq = 0;
    for (const LogData& line : _logs->lines()) {
        if (matches(line)) {
            rows.append(LogRow{seq, line});
        }
        ++seq;
    }
    _model->sync(std::move(rows));
    emit levelChanged();
}

QString LogsPageState::timeText(const LogData& line) {
    return line.time ? line.time->toLocalTime().toString(QStringLiteral("yyyy/MM/dd HH:mm:ss"))
                     : QString();
}

QString LogsPageState::lineText(const LogData& line) {
    return u'[' + timeText(line) + QStringLiteral("] [") + toWire(line.type).toUpper() +
           QStringLiteral("] ") + line.payload;
}

// The level is searched too, so "inf" finds every info line whatever its text.
bool LogsPageState::matches(const LogData& line) const {
    return _search.isEmpty() || line.payload.contains(_search, Qt::CaseInsensitive) ||
           toWire(line.type).contains(_search, Qt::CaseInsensitive);
}

void LogsPageState::setSearch(const QString& text) {
    if (text == _search) {
        return;
    }
    _search = text;
    if (_logs != nullptr) {
        QList<LogRow> rows;
        // Counting starts at the oldest line's number so that rows keep their keys between
        // searches: after two of five lines were dropped, the rest are still 2, 3 and 4.
        quint64 seq = _firstSeq;
        for (const LogData& line : _logs->lines()) {
            if (matches(line)) {
                rows.append(LogRow{seq, line});
            }
            ++seq;
        }
        _model->sync(std::move(rows));
    }
    emit searchChanged();
}

// The number is used up even when the search hides the line; otherwise later numbers would no
// longer match buffer positions.
void LogsPageState::onAppended() {
    const quint64 seq = _nextSeq++;
    const LogData& line = _logs->lines().back();
    if (matches(line)) {
        _model->insert(LogRow{seq, line});
    }
}

void LogsPageState::onOldestRemoved() {
    _model->remove(_firstSeq++);
}

void LogsPageState::onCleared() {
    _model->clear();
    // Numbers are not reused: if the next was 7, the empty buffer starts at 7 and so does the next
    // line.
    _firstSeq = _nextSeq;
}

QString LogsPageState::level() const {
    const LogLevel level = _coreConfig != nullptr
                               ? _coreConfig->clash().logLevel.value_or(LogLevel::info)
                               : LogLevel::info;
    return toWire(level);
}

QStringList LogsPageState::levels() const {
    return valueList<LogLevel>();
}

// An unknown level is ignored. levelChanged is not emitted here but follows from the core's
// clashChanged.
void LogsPageState::setLevel(const QString& level) {
    const std::optional<LogLevel> chosen = fromWire<LogLevel>(level);
    if (!chosen || _coreConfig == nullptr) {
        return;
    }
    ConfigChanges changes;
    changes.logLevel = *chosen;
    _coreConfig->setState(changes);
}

void LogsPageState::clear() {
    if (_logs != nullptr) {
        _logs->clearLogs();
    }
}

void LogsPageState::userScrolled(qreal contentY, bool atEnd) {
    // The first report only stores the position, as there is nothing to compare it with. Going
    // from 200 to 150 then shows the button, and on to 180 hides it.
    const std::optional<qreal> before = std::exchange(_lastY, contentY);
    if (before && contentY != *before) {
        const bool show = contentY < *before;
        if (show != _showClearButton) {
            _showClearButton = show;
            emit showClearButtonChanged();
        }
    }
    setFollowing(atEnd);
}

void LogsPageState::resumeFollowing() {
    setFollowing(true);
}

void LogsPageState::setFollowing(bool following) {
    if (following != _following) {
        _following = following;
        emit followingChanged();
    }
}
