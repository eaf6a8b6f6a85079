// Relative times such as "5 分钟前": the message sets of the formatter, a registry of message
// sets by locale key, and the formatter itself.
#pragma once

#include <QDateTime>
#include <QString>

#include <memory>

// The texts one locale gives the relative-time formatter; `n` is the rounded amount.
class RelativeTimeMessages {
public:
    virtual ~RelativeTimeMessages() = default;
    virtual QString prefixAgo() const = 0;
    virtual QString suffixAgo() const = 0;
    virtual QString lessThanOneMinute() const = 0;
    virtual QString aboutAMinute() const = 0;
    virtual QString minutes(qint64 n) const = 0;
    virtual QString aboutAnHour() const = 0;
    virtual QString hours(qint64 n) const = 0;
    virtual QString aDay() const = 0;
    virtual QString days(qint64 n) const = 0;
    virtual QString aboutAMonth() const = 0;
    virtual QString months(qint64 n) const = 0;
    virtual QString aboutAYear() const = 0;
    virtual QString years(qint64 n) const = 0;
    virtual QString wordSeparator() const = 0;
};

// The Chinese set, registered under "zh_cn" at start-up.
class ClashCustomMessages final : public RelativeTimeMessages {
public:
    QString prefixAgo() const override { return {}; }
    QString suffixAgo() const override { return QStringLiteral("前"); }
    QString lessThanOneMinute() const override { return QStringLiteral("几秒"); }
    QString aboutAMinute() const override { return QStringLiteral("约一分钟"); }
    QString minutes(qint64 n) const override {
        return QString::number(n) + QStringLiteral(" 分钟");
    }
    QString aboutAnHour() const override { return QStringLiteral("约一小时"); }
    QString hours(qint64 n) const override { return QString::number(n) + QStringLiteral(" 小时"); }
    QString aDay() const override { return QStringLiteral("约一天"); }
    QString days(qint64 n) const override { return QString::number(n) + QStringLiteral(" 天"); }
    QString aboutAMonth() const override { return QStringLiteral("约一月"); }
    QString months(qint64 n) const override { return QString::number(n) + QStringLiteral(" 月"); }
    QString aboutAYear() const override { return QStringLiteral("约一年"); }
    QString years(qint64 n) const override { return QString::number(n) + QStringLiteral(" 年"); }
    QString wordSeparator() const override { return {}; }
};

namespace RelativeTime {

// Registers (or replaces) the message set of a locale key such as "zh_cn".
void setLocaleMessages(const QString& locale, std::shared_ptr<const RelativeTimeMessages> messages);

// The set registered under `locale`; the built-in English set when none is.
std::shared_ptr<const RelativeTimeMessages> messagesFor(const QString& locale);

// The locale key of the screens' relative times: "zh_cn" until the language shown says
// otherwise ("en").
void setCurrentLocale(const QString& locale);
QString currentLocale();

// `time` relative to `now`. Times in the future are treated as the recent past.
QString format(const QDateTime& time, const QString& locale = currentLocale(),
               const QDateTime& now = QDateTime::currentDateTime());

}  // namespace RelativeTime
