#include "app/bean/sub_userinfo_bean.h"
#include "app/source/request.h"
#include "app/source/request_headers.h"

#include <QDir>
#include <QStringDecoder>

namespace SubscriptionHeaders {

namespace {

bool hasCommaOutsideQuotes(const QString& value) {
    bool quoted = false;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        if (quoted && c == QLatin1Char('\\')) {
            ++i;
        } else if (c == QLatin1Char('"')) {
            quoted = !quoted;
        } else if (!quoted && c == QLatin1Char(',')) {
            return true;
        }
    }
    return false;
}

struct Parameter {
    QString name;
    std::optional<QString> value;
};

// Splits `value; name=value; name="quoted; value"` at the semicolons outside quotes.
QList<Parameter> parameters(const QString& header) {
    QStringList parts;
    QString current;
    bool quoted = false;
    for (qsizetype i = 0; i < header.size(); ++i) {
        const QChar c = header[i];
        if (quoted && c == QLatin1Char('\\') && i + 1 < header.size()) {
            current += c;
            current += header[++i];
            continue;
        }
        if (c == QLatin1Char('"')) {
            quoted = !quoted;
        }
        if (!quoted && c == QLatin1Char(';')) {
            parts.append(current);
            current.clear();
            continue;
        }
        current += c;
    }
    parts.append(current);

    QList<Parameter> result;
    for (qsizetype i = 1; i < parts.size(); ++i) {  // the first part is the disposition type
        const QString part = parts[i].trimmed();
        if (part.isEmpty()) {
            continue;
        }
        const qsizetype equals = part.indexOf(QLatin1Char('='));
        Parameter parameter;
        parameter.name = (equals < 0 ? part : part.left(equals)).trimmed();
        if (equals >= 0) {
            QString value = part.mid(equals + 1).trimmed();
            if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) &&
                value.endsWith(QLatin1Char('"'))) {
                value = value.mid(1, value.size() - 2);
                QString unescaped;
                for (qsizetype k = 0; k < value.size(); ++k) {
                    if (value[k] == QLatin1Char('\\') && k + 1 < value.size()) {
                        ++k;
                    }
                    unescaped += value[k];
                }
                value = unescaped;
            }
            parameter.value = value;
        }
        result.append(parameter);
    }
    return result;
}

bool isHex(QChar c) {
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
           (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
           (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
}

QString percentDecodeUtf8(const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('%') &&
            (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))) {
            throw HeaderError(
                QStringLiteral("Invalid percent-encoding in the file name: %1").arg(text));
        }
    }
    const QByteArray bytes = QByteArray::fromPercentEncoding(text.toUtf8());
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString decoded = decoder.decode(bytes);
    if (decoder.hasError()) {
        throw HeaderError(QStringLiteral("The file name is not UTF-8: %1").arg(text));
    }
    return decoded;
}

}  // namespace

std::optional<QString> single(const HttpResponse& response, const QByteArray& name) {
    const QList<QByteArray> values = response.headerValues(name);
    if (values.isEmpty()) {
        return std::nullopt;
    }
    const QString value = QString::fromUtf8(values.first());
    if (values.size() > 1 || hasCommaOutsideQuotes(value)) {
        throw HeaderError(
            QStringLiteral("The header \"%1\" came more than once").arg(QString::fromLatin1(name)));
    }
    return value;
}

QString displayName(const QString& contentDisposition) {
    QString candidate;
    for (const Parameter& parameter : parameters(contentDisposition)) {
        if (!parameter.name.startsWith(QLatin1String("filename"), Qt::CaseInsensitive)) {
            continue;
        }
        if (parameter.name.compare(QLatin1String("filename*"), Qt::CaseInsensitive) == 0) {
            const QString value = parameter.value.value_or(QString());
            const qsizetype quote = value.lastIndexOf(QLatin1Char('\''));
            candidate = percentDecodeUtf8(quote < 0 ? value : value.mid(quote + 1));
        } else {
            candidate = parameter.value.value_or(QString());
        }
    }
    return candidate;
}

qint64 interval(const QString& value) {
    bool ok = false;
    const qint64 result = value.trimmed().toLongLong(&ok, 10);
    if (!ok) {
        throw HeaderError(
            QStringLiteral("\"profile-update-interval\" is not an integer: %1").arg(value));
    }
    return result;
}

}  // namespace SubscriptionHeaders

QCoro::Task<ProfileURL> Request::getSubscribe(ProfileURL profile, QString dir) {
    const QDateTime now = QDateTime::currentDateTime();
    const QString fileName = QString::number(now.toMSecsSinceEpoch()) + QStringLiteral(".yaml");
    // The file name is ours; nothing the server sends ends up in a path.
    const HttpResponse response = co_await downFile(QDir(dir).filePath(fileName), profile.url);

    const auto disposition = SubscriptionHeaders::single(response, "content-disposition");
    const auto userinfo = SubscriptionHeaders::single(response, "subscription-userinfo");
    const auto updateInterval = SubscriptionHeaders::single(response, "profile-update-interval");

    if (profile.name.isEmpty()) {
        const QString name =
            disposition ? SubscriptionHeaders::displayName(*disposition) : QString();
        profile.name = name.isEmpty() ? fileName : name;
    }
    if (userinfo) {
        profile.userinfo = SubUserinfo::formHString(*userinfo);
    }
    if (updateInterval && profile.interval == 0) {
        profile.interval = SubscriptionHeaders::interval(*updateInterval);
    }
    profile.time = now;
    profile.file = fileName;
    co_return profile;
}
