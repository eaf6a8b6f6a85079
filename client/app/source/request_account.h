// What the account operations of Request hand back, and the text forms their diagnostic lines
// use. Credentials never reach the console: the values of the keys in `maskedKeys()` are written
// as "****" wherever a body or header is printed.
#pragma once

#include "app/bean/json_mapping.h"
#include "app/source/request_error.h"

#include <QDateTime>
#include <QSet>
#include <QString>

#include <optional>

// An account API answer: the body mapped onto `T` (nothing when the reply had no body) with the
// HTTP response it came from (status, status message, headers, URL, raw body).
template <class T>
struct AccountResponse {
    std::optional<T> data;
    HttpResponse response;
};

namespace AccountText {

// The keys whose values are never printed: passwords, tokens, credentials, the per-user UUID
// (a node password on many services) and the subscription URL (it carries the token).
const QSet<QString>& maskedKeys();

// The text form of a JSON value as the diagnostic lines show it: objects as
// "{key: value, key: value}", lists as "[a, b]", texts without quotes, null as "null".
// Values of masked keys (at any depth) are "****".
QString textForm(const Json& value);

// Bodies longer than this are shown cut, as text.
inline constexpr qsizetype kConsoleBodyBytes = 64 * 1024;

// The text form of a body: decoded JSON when it is JSON, else the text itself with anything that
// looks like a masked key's value hidden; the first kConsoleBodyBytes of a longer body.
QString bodyText(const QByteArray& body);
// `text` with anything that looks like a masked key's value ("key": value, key=value) hidden.
QString maskedText(const QByteArray& text);

// Header lines "  name: value, value" (names in lower case), secrets masked.
QStringList headerLines(const QList<QPair<QByteArray, QByteArray>>& headers);

// "{User-Agent: Tidewire}".
QString headerMapText(const QList<QPair<QByteArray, QByteArray>>& headers);

// Local time as "2025-01-31 08:05:09.123".
QString now();

}  // namespace AccountText
