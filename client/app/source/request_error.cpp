/*
 * Holds the reply and error values that requests hand to their callers, and strips secrets from
 * addresses before they are shown. Header lookups ignore case, as HTTP header names do. A
 * RequestError joins a kind, a readable message and, if there was one, the reply, so a caller can
 * still inspect status and body after a failure.
 */
#include "app/source/request_error.h"

#include <QCoreApplication>

QList<QByteArray> HttpResponse::headerValues(const QByteArray& name) const {
    QList<QByteArray> values;
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            values.append(value);
        }
    }
    return values;
}

// The first match wins; headerValues gives all of them. An empty optional means the header is
// missing, whereas a header present without a value gives an empty QByteArray.
std::optional<QByteArray> HttpResponse::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return std::nullopt;
}

// Scheme, host, port and path stay; user info, query and fragment go, as tokens and passwords may
// sit there.
QString redactedUrl(const QUrl& url) {
    return url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment)
        .toDisplayString();
}

QString redactedUrl(const QString& address) {
    const QUrl url(address.trimmed(), QUrl::TolerantMode);
    if (url.isValid()) {
        return redactedUrl(url);
    }
    // Not an address Qt reads: keep what comes before a query or fragment, unless it may carry
    // user info.
    const QString head =
        address.trimmed().section(QLatin1Char('?'), 0, 0).section(QLatin1Char('#'), 0, 0);
    // An "@" may mean a name and password stand before it, and without a parsed URL they cannot be
    // cut out reliably, so the whole text is replaced.
    return head.contains(QLatin1Char('@')) ? QStringLiteral("(unreadable address)") : head;
}

// Works on its own copy of `text`. Whole spellings of the address are replaced first; cutting out
// the query beforehand would leave text they no longer match.
QString redactedIn(QString text, const QUrl& url) {
    const QString shown = redactedUrl(url);
    for (const QString& spelling :
         {url.toString(QUrl::FullyEncoded), url.toString(), url.toDisplayString()}) {
        // QString::replace with an empty search text matches at every position, so an empty URL
        // would scatter insertions through the message.
        if (!spelling.isEmpty()) {
            text.replace(spelling, shown);
        }
    }
    // What is left of the address in other spellings: its query, fragment and user info with
    // their delimiters, so that short values cannot match ordinary words.
    QStringList secrets;
    if (url.hasQuery()) {
        // Encoded and decoded forms are both listed, since a message may quote either.
        secrets << QLatin1Char('?') + url.query(QUrl::FullyEncoded)
                << QLatin1Char('?') + url.query(QUrl::PrettyDecoded);
    }
    if (url.hasFragment()) {
        secrets << QLatin1Char('#') + url.fragment(QUrl::FullyEncoded)
                << QLatin1Char('#') + url.fragment(QUrl::PrettyDecoded);
    }
    if (!url.userInfo().isEmpty()) {
        secrets << url.userInfo(QUrl::FullyEncoded) + QLatin1Char('@')
                << url.userInfo(QUrl::PrettyDecoded) + QLatin1Char('@');
    }
    for (const QString& secret : secrets) {
        text.replace(secret, QString());
    }
    return text;
}

// For a reply that arrived but whose content cannot be used, as when getUserSubscribe fails to
// decode a body. The reply is copied in, so callers can still read it.
RequestError unreadableReply(const HttpResponse& response, const QString& reason) {
    return RequestError(RequestError::Kind::badResponse,
                        QCoreApplication::translate("HttpClient", "无法读取服务器的响应（%1：%2）")
                            .arg(redactedUrl(response.url), reason),
                        response);
}

// The message is kept twice: as UTF-8 for what(), which printExceptionBlock reads back with
// fromUtf8, and as a QString for message().
RequestError::RequestError(Kind kind, const QString& message, std::optional<HttpResponse> response)
    : std::runtime_error(message.toStdString()),
      _kind(kind),
      _message(message),
      _response(std::move(response)) {}

const char* RequestError::kindName(Kind kind) {
    switch (kind) {
        case Kind::connectionTimeout:
            return "connectionTimeout";
        case Kind::sendTimeout:
            return "sendTimeout";
        case Kind::receiveTimeout:
            return "receiveTimeout";
        case Kind::badCertificate:
            return "badCertificate";
        case Kind::badResponse:
            return "badResponse";
        case Kind::cancel:
            return "cancel";
        case Kind::connectionError:
            return "connectionError";
        case Kind::unknown:
            return "unknown";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers can
    // warn when a new kind is not handled.
    return "unknown";
}
