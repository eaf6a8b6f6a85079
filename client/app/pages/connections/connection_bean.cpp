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
            if (digits < 3) {
                millis = millis * 10 + text[at].digitValue();
            }
            ++digits;
            ++at;
        }
        if (digits == 0) {
            return std::nullopt;
        }
        for (; digits < 3; ++digits) {
            millis *= 10;
        }
    }
    int offsetMinutes = 0;
    if (at < text.size() && (text[at] == u'Z' || text[at] == u'z')) {
        ++at;
    } else if (at < text.size() && (text[at] == u'+' || text[at] == u'-')) {
        const int zoneHours = digitsAt(text, at + 1, 2);
        const qsizetype minutesAt = at + 3 < text.size() && text[at + 3] == u':' ? at + 4 : at + 3;
        const int zoneMinutes = digitsAt(text, minutesAt, 2);
        if (zoneHours < 0 || zoneMinutes < 0 || zoneHours > 23 || zoneMinutes > 59) {
            return std::nullopt;
        }
        offsetMinutes = (zoneHours * 60 + zoneMinutes) * (text[at] == u'-' ? -1 : 1);
        at = minutesAt + 2;
    } else {
        return std::nullopt;  // local time: left to the general reader
    }
    const QDate date(year, month, day);
    if (at != text.size() || !date.isValid()) {
        return std::nullopt;
    }
    constexpr qint64 unixEpochJulianDay = 2440588;
    const qint64 days = date.toJulianDay() - unixEpochJulianDay;
    const qint64 seconds = days * 86400 + hour * 3600 + minute * 60 + second - offsetMinutes * 60;
    return seconds * 1000 + millis;
}

constexpr qint64 unreadableStart = std::numeric_limits<qint64>::min();

// Builds the rows of one snapshot. What a row shares with the connection's row of the previous
// snapshot (texts of unchanged fields) is taken over rather than built again, and the relative
// start times are worked out once per whole second of age: with thousands of rows a second,
// building fewer strings is most of the cost.
class RowMaker {
public:
    // In UTC: comparing with a local time would look up the time zone for every row.
    explicit RowMaker(const QDateTime& now) : _now(now.toUTC()), _nowMs(_now.toMSecsSinceEpoch()) {}

    ConnectionShow make(const Connection& c, const Connection* seen, const ConnectionShow* seenRow,
                        QString speed, qint64 start) {
        ConnectionShow row;
        row.id = c.id;
        if (seenRow != nullptr && seen->metadata == c.metadata && seen->chains == c.chains &&
            seen->rule == c.rule && seen->rulePayload == c.rulePayload) {
            row.host = seenRow->host;
            row.network = seenRow->network;
            row.process = seenRow->process;
            row.type = seenRow->type;
            row.chains = seenRow->chains;
            row.rule = seenRow->rule;
            row.sourceIP = seenRow->sourceIP;
        } else {
            const Metadata& m = c.metadata;
            row.host = m.host.isEmpty() ? m.destinationIP + u':' + m.destinationPort : m.host;
            row.network = m.network.toUpper();
            row.process = m.processPath;
            row.type = m.type;
            row.chains = c.chains.join(QStringLiteral(" / "));
            row.rule = ruleText(c);
            row.sourceIP = m.sourceIP;
        }
        row.speed = std::move(speed);
        row.upload =
            seenRow != nullptr && seen->upload == c.upload ? seenRow->upload : dataformat(c.upload);
        row.download = seenRow != nullptr && seen->download == c.download ? seenRow->download
                                                                          : dataformat(c.download);
        row.time = timeText(c, start);
        return row;
    }

private:
    // Every threshold and rounding step of the relative time falls on a whole second of age, so
    // one text serves all starts within the same second.
    QString timeText(const Connection& c, qint64 start) {
        if (start == unreadableStart) {
            return c.start;
        }
        const qint64 age = _nowMs - start;
        const qint64 second = age >= 0 ? age / 1000 : -((-age + 999) / 1000);
        auto found = _times.constFind(second);
        if (found == _times.constEnd()) {
            found =
                _times.insert(second, RelativeTime::format(qtcompat::utcFromMSecsSinceEpoch(start),
                                                           QStringLiteral("zh_cn"), _now));
        }
        return *found;
    }

    QDateTime _now;
    qint64 _nowMs;
    QHash<qint64, QString> _times;
};

}  // namespace

QString rateText(qint64 upDelta, qint64 downDelta, std::chrono::milliseconds elapsed) {
    QString text;
    if (upDelta != 0) {
        text =
            QStringLiteral("↑ ") + dataformat(perSecond(upDelta, elapsed)) + QStringLiteral("/s");
    }
    if (downDelta != 0) {
        if (!text.isEmpty()) {
            text += u'\n';
        }
        text +=
            QStringLiteral("↓ ") + dataformat(perSecond(downDelta, elapsed)) + QStringLiteral("/s");
    }
    return text.isEmpty() ? QStringLiteral("-") : text;
}

QString ruleText(const Connection& connection) {
    return connection.rulePayload.isEmpty()
               ? connection.rule
               : connection.rule + QStringLiteral(" :: ") + connection.rulePayload;
}

qint64 startMSecs(const QString& start) {
    if (const auto fast = isoMSecs(start)) {
        return *fast;
    }
    if (const auto parsed = JsonMapping::parseDateTime(start)) {
        return parsed->toMSecsSinceEpoch();
    }
    return unreadableStart;
}

QList<ConnectionShow> toShow(const QList<Connection>& previous, QList<Connection>& current,
                             std::chrono::milliseconds elapsed, const QDateTime& now) {
    return toShow(previous, {}, current, elapsed, now);
}

QList<ConnectionShow> toShow(const QList<Connection>& previous,
                             const QList<ConnectionShow>& previousRows, QList<Connection>& current,
                             std::chrono::milliseconds elapsed, const QDateTime& now) {
    std::vector<std::pair<qint64, qsizetype>> order;
    order.reserve(static_cast<size_t>(current.size()));
    for (qsizetype i = 0; i < current.size(); ++i) {
        order.emplace_back(startMSecs(current[i].start), i);
    }
    const auto byStart = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (!std::is_sorted(order.begin(), order.end(), byStart)) {
        std::stable_sort(order.begin(), order.end(), byStart);
        QList<Connection> sorted;
        sorted.reserve(current.size());
        for (const auto& [start, index] : order) {
            sorted.append(std::move(current[index]));
        }
        current = std::move(sorted);
    }

    const bool rowsAligned = previousRows.size() == previous.size();
    QHash<QString, qsizetype> before;
    before.reserve(previous.size());
    for (qsizetype i = 0; i < previous.size(); ++i) {
        before.insert(previous[i].id, i);
    }
    RowMaker maker(now);
    QList<ConnectionShow> rows;
    rows.reserve(current.size());
    for (qsizetype i = 0; i < current.size(); ++i) {
        const Connection& c = current[i];
        const qsizetype at = before.value(c.id, -1);
        const Connection* seen = at >= 0 && !previous[at].id.isEmpty() ? &previous[at] : nullptr;
        QString speed = seen != nullptr ? rateText(c.upload - seen->upload,
                                                   c.download - seen->download, elapsed)
                                        : QStringLiteral("-");
        rows.append(maker.make(c, seen,
                               seen != nullptr && rowsAligned ? &previousRows[at] : nullptr,
                               std::move(speed), order[static_cast<size_t>(i)].first));
    }
    return rows;
}
