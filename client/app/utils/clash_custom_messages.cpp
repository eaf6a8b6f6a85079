#include "app/utils/clash_custom_messages.h"

#include <QHash>
#include <QStringList>

#include <cmath>

namespace {

class EnglishMessages final : public RelativeTimeMessages {
public:
    QString prefixAgo() const override { return {}; }
    QString suffixAgo() const override { return QStringLiteral("ago"); }
    QString lessThanOneMinute() const override { return QStringLiteral("a moment"); }
    QString aboutAMinute() const override { return QStringLiteral("a minute"); }
    QString minutes(qint64 n) const override { return QStringLiteral("%1 minutes").arg(n); }
    QString aboutAnHour() const override { return QStringLiteral("about an hour"); }
    QString hours(qint64 n) const override { return QStringLiteral("%1 hours").arg(n); }
    QString aDay() const override { return QStringLiteral("a day"); }
    QString days(qint64 n) const override { return QStringLiteral("%1 days").arg(n); }
    QString aboutAMonth() const override { return QStringLiteral("about a month"); }
    QString months(qint64 n) const override { return QStringLiteral("%1 months").arg(n); }
    QString aboutAYear() const override { return QStringLiteral("about a year"); }
    QString years(qint64 n) const override { return QStringLiteral("%1 years").arg(n); }
    QString wordSeparator() const override { return QStringLiteral(" "); }
};

// A function-local static is built on first use, so registration works even during the start-up of
// other static objects.
QHash<QString, std::shared_ptr<const RelativeTimeMessages>>& registry() {
    static QHash<QString, std::shared_ptr<const RelativeTimeMessages>> sets;
    return sets;
}

// Half away from zero, as std::llround does.
qint64 rounded(double amount) {
    return std::llround(amount);
}

QString amount(const RelativeTimeMessages& m, double seconds) {
    const double minutes = seconds / 60;
    const double hours = minutes / 60;
    const double days = hours / 24;
    const double months = days / 30;
    const double years = days / 365;
    // The first matching limit wins, and each plural starts where its count rounds to at least 2:
    // 90 s is 1.5 minutes and gives "2 minutes", 90 minutes give "2 hours", 60 days give "2
    // months". At the upper end, 364 days are 12.13 months and give "12 months". A time in the
    // future makes seconds negative and ends in the first branch.
    if (seconds < 45)
        return m.lessThanOneMinute();
    if (seconds < 90)
        return m.aboutAMinute();
    if (minutes < 45)
        return m.minutes(rounded(minutes));
    if (minutes < 90)
        return m.aboutAnHour();
    if (hours < 24)
        return m.hours(rounded(hours));
    if (hours < 48)
        return m.aDay();
    if (days < 30)
        return m.days(rounded(days));
    if (days < 60)
        return m.aboutAMonth();
    if (days < 365)
        return m.months(rounded(months));
    if (years < 2)
        return m.aboutAYear();
    return m.years(rounded(years));
}

}  // namespace

namespace RelativeTime {

namespace {
QString& current() {
    static QString locale = QStringLiteral("zh_cn");
    return locale;
}
}  // namespace

void setCurrentLocale(const QString& locale) {
    current() = locale;
}

QString currentLocale() {
    return current();
}

void setLocaleMessages(const QString& locale,
                       std::shared_ptr<const RelativeTimeMessages> messages) {
    // Replaces an earlier set for the same locale; a null pointer brings back the English
    // fallback.
    registry().insert(locale, std::move(messages));
}

std::shared_ptr<const RelativeTimeMessages> messagesFor(const QString& locale) {
    // The locale must match the registered key exactly, including case; value() yields a null
    // pointer for an unknown one without adding an entry.
    if (auto found = registry().value(locale))
        return found;
    static const auto english = std::make_shared<const EnglishMessages>();
    return english;
}

QString format(const QDateTime& time, const QString& locale, const QDateTime& now) {
    const auto messages = messagesFor(locale);
    const double seconds =
        static_cast<double>(now.toMSecsSinceEpoch() - time.toMSecsSinceEpoch()) / 1000.0;
    QStringList parts{messages->prefixAgo(), amount(*messages, seconds), messages->suffixAgo()};
    // Qt treats null and empty strings as equal, so this drops both. Otherwise the empty English
    // prefix would put a separator in front: " 5 minutes ago".
    parts.removeAll(QString());
    return parts.join(messages->wordSeparator());
}

}  // namespace RelativeTime
