#include "app/bean/sub_userinfo_bean.h"
#include "app/source/profile_files.h"
#include "app/source/request.h"
#include "app/source/request_headers.h"
#include "app/utils/console.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QNetworkProxy>
#include <QStringDecoder>

#include <algorithm>

namespace SubscriptionHeaders {

namespace {

// Splits `text` at every `separator` outside double-quoted strings (which may hold backslash
// escapes); the pieces keep their quotes.
QStringList splitOutsideQuotes(const QString& text, QStringView separator) {
    QStringList pieces;
    QString current;
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted && c == QLatin1Char('\\') && i + 1 < text.size()) {
            current += c;
            current += text[++i];
            continue;
        }
        if (c == QLatin1Char('"')) {
            quoted = !quoted;
        }
        if (!quoted && QStringView(text).mid(i).startsWith(separator)) {
            pieces.append(current);
            current.clear();
            i += separator.size() - 1;
            continue;
        }
        current += c;
    }
    pieces.append(current);
    return pieces;
}

bool isToken(const QString& text) {
    if (text.isEmpty()) {
        return false;
    }
    for (const QChar c : text) {
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7f ||
            QStringLiteral("()<>@,;:\\\"/[]?={}").contains(c)) {
            return false;
        }
    }
    return true;
}

// Whether `piece`, found after a ", " in a value of the header `name`, reads as the start of
// another value of that header rather than as text of the same line.
bool startsAnotherValue(const QByteArray& name, const QString& piece) {
    const QString text = piece.trimmed();
    if (name.compare("content-disposition", Qt::CaseInsensitive) == 0) {
        // A disposition type followed by parameters, or a bare well-known type.
        const qsizetype semicolon = text.indexOf(QLatin1Char(';'));
        const QString type = (semicolon < 0 ? text : text.left(semicolon)).trimmed();
        if (semicolon >= 0) {
            return isToken(type);
        }
        return type.compare(QLatin1String("attachment"), Qt::CaseInsensitive) == 0 ||
               type.compare(QLatin1String("inline"), Qt::CaseInsensitive) == 0 ||
               type.compare(QLatin1String("form-data"), Qt::CaseInsensitive) == 0;
    }
    if (name.compare("subscription-userinfo", Qt::CaseInsensitive) == 0) {
        // Another list of "key=value" parts.
        const qsizetype equals = text.indexOf(QLatin1Char('='));
        return equals > 0 && isToken(text.left(equals).trimmed());
    }
    return true;  // a value that never holds a comma, such as an integer
}

struct Parameter {
    QString name;
    std::optional<QString> value;
};

// Splits `value; name=value; name="quoted; value"` at the semicolons outside quotes.
QList<Parameter> parameters(const QString& header) {
    const QStringList parts = splitOutsideQuotes(header, u";");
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
                QCoreApplication::translate("Request", "订阅文件名的百分号编码无效（%1）")
                    .arg(text));
        }
    }
    const QByteArray bytes = QByteArray::fromPercentEncoding(text.toUtf8());
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString decoded = decoder.decode(bytes);
    if (decoder.hasError()) {
        throw HeaderError(
            QCoreApplication::translate("Request", "订阅文件名不是 UTF-8 编码（%1）").arg(text));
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
    // Qt hands repeated lines of a header over as one value joined by ", ". A single line may
    // hold commas of its own ("filename=a,b.yaml"), so only a ", " followed by what starts
    // another value of this header counts as a second line.
    const QStringList pieces = splitOutsideQuotes(value, u", ");
    const bool repeated =
        std::any_of(pieces.begin() + 1, pieces.end(),
                    [&name](const QString& piece) { return startsAnotherValue(name, piece); });
    if (values.size() > 1 || repeated) {
        throw HeaderError(QCoreApplication::translate("Request", "响应头 \"%1\" 重复出现")
                              .arg(QString::fromLatin1(name)));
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
        throw HeaderError(QCoreApplication::translate(
                              "Request", "响应头 \"profile-update-interval\" 不是整数（%1）")
                              .arg(value));
    }
    return result;
}

}  // namespace SubscriptionHeaders

namespace {

// Failures of the way to the server, not answers of it: a filtering network refuses, resets, lets
// time out or breaks the TLS of a connection the core's upstream may still make.
bool isPathFailure(const RequestError& error) {
    switch (error.kind()) {
        case RequestError::Kind::connectionError:
        case RequestError::Kind::connectionTimeout:
        case RequestError::Kind::receiveTimeout:
        case RequestError::Kind::badCertificate:
            return true;
        default:
            return false;
    }
}

// The profile of a finished download, filled in from its headers.
ProfileURL filledIn(ProfileURL profile, const HttpResponse& response, const QString& fileName) {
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
    profile.file = fileName;
    return profile;
}

}  // namespace

QString SubscriptionDownload::routeText() const {
    return viaCore ? QCoreApplication::translate("Request", "经内核代理下载")
                   : QCoreApplication::translate("Request", "直连下载");
}

void Request::setCoreProxyPort(std::function<qint64()> port) {
    _coreProxyPort = std::move(port);
}

QCoro::Task<SubscriptionDownload> Request::downloadSubscription(ProfileURL profile,
                                                                QString savePath,
                                                                QString fileName) {
    const QDateTime now = QDateTime::currentDateTime();
    const QUrl url = parseHttpUrl(profile.url);
    HttpSettings settings = _plain;
    settings.maxBodyBytes = HttpLimits::subscription;
    SubscriptionDownload result;
    std::optional<HttpResponse> response;
    qint64 port = 0;
    try {
        response = co_await _http->download(settings, url, savePath);
    } catch (const RequestError& direct) {
        port = _coreProxyPort ? _coreProxyPort() : 0;
        if (!isPathFailure(direct) || port <= 0 || port > 65535) {
            throw;
        }
        result.directFailure = direct.message();
    }
    if (!response) {
        consoleLine(QStringLiteral("订阅直连下载失败: %1，通过内核代理 127.0.0.1:%2 重试")
                        .arg(result.directFailure)
                        .arg(port));
        settings.proxy = QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"),
                                       static_cast<quint16>(port));
        try {
            response = co_await _http->download(settings, url, savePath);
        } catch (const RequestError& proxied) {
            consoleLine(QStringLiteral("订阅经内核代理下载也失败: ") + proxied.message());
            throw RequestError(
                proxied.kind(),
                QCoreApplication::translate("Request", "直连失败：%1；经内核代理重试也失败：%2")
                    .arg(result.directFailure, proxied.message()),
                proxied.response());
        }
        result.viaCore = true;
    }
    consoleLine(QStringLiteral("订阅下载完成（%1）: %2").arg(result.routeText(), redactedUrl(url)));
    result.profile = filledIn(std::move(profile), *response,
                              fileName.isEmpty() ? QFileInfo(savePath).fileName() : fileName);
    result.profile.time = now;
    co_return result;
}

QCoro::Task<ProfileURL> Request::getSubscribe(ProfileURL profile, QString dir) {
    const QDateTime now = QDateTime::currentDateTime();
    // The file name is ours; nothing the server sends ends up in a path.
    const QString fileName = ProfileFiles::newName(now);
    SubscriptionDownload done =
        co_await downloadSubscription(std::move(profile), QDir(dir).filePath(fileName));
    done.profile.time = now;
    co_return done.profile;
}
