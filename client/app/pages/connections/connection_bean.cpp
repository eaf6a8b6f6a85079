/*
 * Turns a snapshot of connections into sorted table rows and their display texts. makeRows reads
 * every start time, orders the connections by it, then matches each one by id with its row in the
 * previous snapshot. The match supplies the old counters for the rate and, when the route is
 * unchanged, the ready-made route texts with their number. changedCells later relies on that
 * number to skip comparing texts, and cell formats sizes and rates only when asked. toShow runs
 * the same path for callers that hold plain connections instead of rows.
 */
#include "app/pages/connections/connection_bean.h"

#include "app/bean/json_mapping.h"
#include "app/utils/clash_custom_messages.h"
#include "app/utils/qt_compat.h"
#include "app/utils/utils.h"

#include <QHash>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace {

// Bytes per second, rounded to whole bytes.
qint64 perSecond(qint64 delta, std::chrono::milliseconds elapsed) {
    const double seconds =
        elapsed.count() > 0 ? static_cast<double>(elapsed.count()) / 1000.0 : 1.0;
    return static_cast<qint64>(std::llround(static_cast<double>(delta) / seconds));
}

// The number of `count` digits at `at`, or -1.
int digitsAt(QStringView text, qsizetype at, int count) {
    // A text that ends too early gives -1 like a non-digit does, so callers need no length check
    // of their own.
    if (at + count > text.size()) {
        return -1;
    }
    int value = 0;
    for (qsizetype i = at; i < at + count; ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9') {
            return -1;
        }
        value = value * 10 + (c - u'0');
    }
    return value;
}

// The core's usual form, "2024-05-01T08:30:00.123456789+08:00" (or "Z"), read without building
// a QDateTime: every snapshot sorts all its connections by it. Other forms return nothing.
std::optional<qint64> isoMSecs(QStringView text) {
    const int year = digitsAt(text, 0, 4);
    const int month = digitsAt(text, 5, 2);
    const int day = digitsAt(text, 8, 2);
    const int hour = digitsAt(text, 11, 2);
    const int minute = digitsAt(text, 14, 2);
    const int second = digitsAt(text, 17, 2);
    // The digit tests must come first. A valid second means the text has at least 19 characters,
    // so the separators are indexed only when they exist. Second 60 is let through and counts as
    // the first second of the next minute.
    if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 ||
        text[4] != u'-' || text[7] != u'-' || (text[10] != u'T' && text[10] != u' ') ||
        text[13] != u':' || text[16] != u':' || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    qsizetype at = 19;
    int millis = 0;
    if (at < text.size() && (text[at] == u'.' || text[at] == u',')) {
        ++at;
        int digits = 0;
        while (at < text.size() && text[at].isDigit()) {
            // Only the first three digits count and the rest are skipped without rounding:
            // ".123456789" gives 123.
            if (digits < 3) {
                millis = millis * 10 + text[at].digitValue();
            }
            ++digits;
            ++at;
        }
        if (digits == 0) {
            return std::nullopt;
        }
        // Pads a short fraction to milliseconds: ".5" becomes 500.
        for (; digits < 3; ++digits) {
            millis *= 10;
        }
    }
    int offsetMinutes = 0;
    if (at < text.size() && (text[at] == u'Z' || text[at] == u'z')) {
        ++at;
    } else if (at < text.size() && (text[at] == u'+' || text[at] == u'-')) {
        const int zoneHours = digitsAt(text, at + 1, 2);
        // The colon is optional, so "+08:00" and "+0800" read alike.
        const qsizetype minutesAt = at + 3 < text.size() && text[at + 3] == u':' ? at + 4 : at + 3;
        const int zoneMinutes = digitsAt(text, minutesAt, 2);
        if (zoneHours < 0 || zoneMinutes < 0 || zoneHours > 23 || zoneMinutes > 59) {
            return std::nullopt;
        }
        // Minutes east of UTC are positive: "+08:00" gives 480, "-05:30" gives -330. The offset is
        // subtracted below, so 08:30 at +08:00 becomes 00:30 UTC.
        offsetMinutes = (zoneHours * 60 + zoneMinutes) * (text[at] == u'-' ? -1 : 1);
        at = minutesAt + 2;
    } else {
        return std::nullopt;  // local time: left to the general reader
    }
    const QDate date(year, month, day);
    // Text left over after the zone, or a day that does not exist such as 30 February, makes the
    // whole value unreadable here.
    if (at != text.size() || !date.isValid()) {
        return std::nullopt;
    }
    constexpr qint64 unixEpochJulianDay = 2440588;
    // Whole days since the epoch: 1970-01-02T00:00:00Z gives 1 day and so 86400000 ms.
    const qint64 days = date.toJulianDay() - unixEpochJulianDay;
    const qint64 seconds = days * 86400 + hour * 3600 + minute * 60 + second - offsetMinutes * 60;
    return seconds * 1000 + millis;
}

constexpr qint64 unreadableStart = std::numeric_limits<qint64>::min();

// Every threshold and rounding step of the relative time falls on a whole second of age, so one
// text serves all starts within the same second: a snapshot makes a handful of texts, not one
// per connection.
class AgeTexts {
public:
    // In UTC: comparing with a local time would look up the time zone for every row.
    explicit AgeTexts(const QDateTime& now) : _now(now.toUTC()), _nowMs(_now.toMSecsSinceEpoch()) {}

    QString text(const Connection& c, qint64 start) {
        // This test has to precede the subtraction, which would overflow with the smallest value.
        // The row then shows the core's own text.
        if (start == unreadableStart) {
            return c.start;
        }
        const qint64 age = _nowMs - start;
        // Rounds down for negative ages too, when a start lies ahead of `now`: 1500 gives 1, -1
        // gives -1 and -1001 gives -2. Plain division would put -1 and 999 into the same second 0.
        const qint64 second = age >= 0 ? age / 1000 : -((-age + 999) / 1000);
        auto found = _texts.constFind(second);
        if (found == _texts.constEnd()) {
            found =
                _texts.insert(second, RelativeTime::format(qtcompat::utcFromMSecsSinceEpoch(start),
                                                           RelativeTime::currentLocale(), _now));
        }
        return *found;
    }

private:
    // Must stay declared before _nowMs, which the constructor computes from it.
    QDateTime _now;
    qint64 _nowMs;
    QHash<qint64, QString> _texts;
};

// Compares exactly the fields that feed the route texts and the other route cells. A new cell that
// depends on another field needs that field added here, or its old text would be carried over.
bool sameRoute(const Connection& a, const Connection& b) {
    return a.metadata == b.metadata && a.chains == b.chains && a.rule == b.rule &&
           a.rulePayload == b.rulePayload;
}

// The texts that follow the connection's route, under a number no other texts had.
void makeRouteTexts(ConnectionRow& row) {
    static quint64 routes = 0;
    // Numbers start at 1, so a row still holding the default 0 never matches one whose texts were
    // made.
    row.route = ++routes;
    const Connection& c = row.connection;
    const Metadata& m = c.metadata;
    row.host = m.host.isEmpty() ? m.destinationIP + u':' + m.destinationPort : m.host;
    row.network = m.network.toUpper();
    row.chains = c.chains.join(QStringLiteral(" / "));
    row.rule = ruleText(c);
}

constexpr quint32 bit(ConnectionColumn column) {
    // Column i becomes bit i: Id gives 1, Host 2 and Time, at position 11, 2048. The mask has room
    // for 32 columns.
    return quint32(1) << static_cast<int>(column);
}

}  // namespace

Rate rateOf(qint64 upDelta, qint64 downDelta, std::chrono::milliseconds elapsed) {
    // The moved flags come from the raw deltas, not the rounded rates: 1 byte in 5 seconds rounds
    // to 0 per second but still counts as moved.
    return Rate{perSecond(upDelta, elapsed), perSecond(downDelta, elapsed), upDelta != 0,
                downDelta != 0};
}

QString rateText(const std::optional<Rate>& rate) {
    QString text;
    if (rate && rate->upMoved) {
        text = QStringLiteral("↑ ") + dataformat(rate->up) + QStringLiteral("/s");
    }
    if (rate && rate->downMoved) {
        if (!text.isEmpty()) {
            text += u'\n';
        }
        text += QStringLiteral("↓ ") + dataformat(rate->down) + QStringLiteral("/s");
    }
    return text.isEmpty() ? QStringLiteral("-") : text;
}

QString ruleText(const Connection& connection) {
    return connection.rulePayload.isEmpty()
               ? connection.rule
               : connection.rule + QStringLiteral(" :: ") + connection.rulePayload;
}

qint64 startMSecs(const QString& start) {
    // Tries the quick reader first. The general one gets only what it declines, such as a time
    // without a zone.
    if (const auto fast = isoMSecs(start)) {
        return *fast;
    }
    if (const auto parsed = JsonMapping::parseDateTime(start)) {
        return parsed->toMSecsSinceEpoch();
    }
    return unreadableStart;
}

QString cell(const ConnectionRow& row, ConnectionColumn column) {
    const Connection& c = row.connection;
    switch (column) {
        case ConnectionColumn::Id:
            return c.id;
        case ConnectionColumn::Host:
            return row.host;
        case ConnectionColumn::Network:
            return row.network;
        case ConnectionColumn::Type:
            return c.metadata.type;
        case ConnectionColumn::Chains:
            return row.chains;
        case ConnectionColumn::Rule:
            return row.rule;
        case ConnectionColumn::Process:
            return c.metadata.processPath;
        case ConnectionColumn::Speed:
            return rateText(row.rate);
        case ConnectionColumn::Upload:
            return dataformat(c.upload);
        case ConnectionColumn::Download:
            return dataformat(c.download);
        case ConnectionColumn::SourceIP:
            return c.metadata.sourceIP;
        case ConnectionColumn::Time:
            return row.time;
    }
    return {};
}

ConnectionShow showOf(const ConnectionRow& row) {
    using C = ConnectionColumn;
    // The order here is that of ConnectionShow's fields, which differs from the column order:
    // Process comes before Type. All fields are strings, so a swapped pair would still compile.
    return ConnectionShow{cell(row, C::Id),       cell(row, C::Host),     cell(row, C::Network),
                          cell(row, C::Process),  cell(row, C::Type),     cell(row, C::Chains),
                          cell(row, C::Rule),     cell(row, C::Speed),    cell(row, C::Upload),
                          cell(row, C::Download), cell(row, C::SourceIP), cell(row, C::Time)};
}

quint32 changedCells(const ConnectionRow& before, const ConnectionRow& after) {
    using C = ConnectionColumn;
    const Connection& a = before.connection;
    const Connection& b = after.connection;
    quint32 changed = 0;
    if (a.id != b.id) {
        changed |= bit(C::Id);
    }
    if (a.upload != b.upload) {
        changed |= bit(C::Upload);
    }
    if (a.download != b.download) {
        changed |= bit(C::Download);
    }
    if (before.rate != after.rate) {
        changed |= bit(C::Speed);
    }
    if (before.time != after.time) {
        changed |= bit(C::Time);
    }
    // Equal numbers mean equal route texts, so the loop is skipped for a connection that kept its
    // route.
    if (before.route != after.route) {
        for (const C column :
             {C::Host, C::Network, C::Type, C::Chains, C::Rule, C::Process, C::SourceIP}) {
            // A new number does not mean that every text differs. If only the rule's payload
            // changed, just the Rule bit is set.
            if (cell(before, column) != cell(after, column)) {
                changed |= bit(column);
            }
        }
    }
    return changed;
}

QList<ConnectionRow> makeRows(QList<Connection> current, const QList<ConnectionRow>& previous,
                              const QHash<QString, qsizetype>& previousIndex,
                              std::chrono::milliseconds elapsed, const QDateTime& now) {
    // Pairs of start and position: each start is parsed once, and sorting moves small pairs
    // instead of whole connections.
    std::vector<std::pair<qint64, qsizetype>> order;
    order.reserve(static_cast<size_t>(current.size()));
    for (qsizetype i = 0; i < current.size(); ++i) {
        order.emplace_back(startMSecs(current[i].start), i);
    }
    const auto byStart = [](const auto& a, const auto& b) { return a.first < b.first; };
    // Skips the sort when the snapshot already arrives in order. The comparison looks at the start
    // alone, so only a stable sort keeps ties in the core's order.
    if (!std::is_sorted(order.begin(), order.end(), byStart)) {
        std::stable_sort(order.begin(), order.end(), byStart);
    }

    AgeTexts ages(now);
    QList<ConnectionRow> rows;
    rows.reserve(current.size());
    for (const auto& [start, index] : order) {
        ConnectionRow row;
        // Empties the slot in `current`; each position occurs once in `order`, so none is read
        // again.
        row.connection = std::move(current[index]);
        row.start = start;
        const Connection& c = row.connection;
        const qsizetype at = previousIndex.value(c.id, -1);
        // The index entry is used only if it lies within `previous` and the row there really has
        // this id. Connections with an empty id are never matched and so never get a rate.
        const ConnectionRow* seen =
            at >= 0 && at < previous.size() && !c.id.isEmpty() && previous[at].connection.id == c.id
                ? &previous[at]
                : nullptr;
        if (seen != nullptr && sameRoute(seen->connection, c)) {
            row.host = seen->host;
            row.network = seen->network;
            row.chains = seen->chains;
            row.rule = seen->rule;
            // Taking over the number along with the texts is what lets changedCells see the route
            // as unchanged.
            row.route = seen->route;
        } else {
            makeRouteTexts(row);
        }
        if (seen != nullptr) {
            // With upload going from 1000 to 3000 bytes in 2000 ms, the upload rate is 1000 per
            // second.
            const Rate rate = rateOf(c.upload - seen->connection.upload,
                                     c.download - seen->connection.download, elapsed);
            // Still counters read "-" as a first sighting does: one value for one text.
            if (rate.upMoved || rate.downMoved) {
                row.rate = rate;
            }
        }
        row.time = ages.text(c, start);
        rows.append(std::move(row));
    }
    return rows;
}

QList<ConnectionShow> toShow(const QList<Connection>& previous, QList<Connection>& current,
                             std::chrono::milliseconds elapsed, const QDateTime& now) {
    // Made without a previous snapshot, these rows have no rates; they serve as the baseline of
    // ids, counters and route texts.
    const QList<ConnectionRow> before = makeRows(previous, {}, {}, elapsed, now);
    QHash<QString, qsizetype> index;
    for (qsizetype i = 0; i < before.size(); ++i) {
        // If an id occurs twice, the later row replaces the earlier one in the index.
        index.insert(before[i].connection.id, i);
    }
    const QList<ConnectionRow> rows = makeRows(std::move(current), before, index, elapsed, now);
    QList<ConnectionShow> shown;
    shown.reserve(rows.size());
    // The connections were moved out above, so the list is cleared and refilled in sorted order.
    // Entry i of `current` then belongs to entry i of the result.
    current.clear();
    for (const ConnectionRow& row : rows) {
        shown.append(showOf(row));
        current.append(row.connection);
    }
    return shown;
}
