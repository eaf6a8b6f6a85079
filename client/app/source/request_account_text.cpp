/*
 * Turns JSON bodies, raw bodies and headers into console text with secret values replaced by a
 * mask. A body that parses as JSON is walked value by value and masked by key; one that is too
 * long or does not parse is masked by a text pattern built from the same keys. Headers have their
 * own list of secret names, compared in lower case. The functions keep no state besides the name
 * sets and the pattern, each built on first use.
 */
#include "app/source/request_account.h"

#include <QRegularExpression>
#include <QStringList>

namespace AccountText {
namespace {

const QString kMask = QStringLiteral("****");

// Names are stored in lower case, so callers must lower a header name before looking it up.
const QSet<QByteArray>& maskedHeaders() {
    static const QSet<QByteArray> names{"authorization", "proxy-authorization", "cookie",
                                        "set-cookie"};
    return names;
}

// Only strings go through readText, which is what keeps them free of quotes; null, true or 12
// print as their compact JSON.
QString scalarText(const Json& value) {
    if (value.is_string())
        return JsonMapping::readText(value);
    return QString::fromUtf8(JsonMapping::dumpCompact(value));
}

}  // namespace

const QSet<QString>& maskedKeys() {
    // The set lookup is case-sensitive, which is why a key used in two spellings, such as
    // auth_data and authData, is listed twice. A key added here also takes effect in maskedText
    // and printRequestBlock.
    static const QSet<QString> keys{QStringLiteral("password"),    QStringLiteral("token"),
                                    QStringLiteral("auth_data"),   QStringLiteral("authData"),
                                    QStringLiteral("uuid"),        QStringLiteral("subscribe_url"),
                                    QStringLiteral("subscribeUrl")};
    return keys;
}

QString textForm(const Json& value) {
    if (const JsonObject* object = value.if_object()) {
        QStringList entries;
        for (const auto& entry : *object) {
            const QString name =
                QString::fromUtf8(entry.key().data(), static_cast<qsizetype>(entry.key().size()));
            // A masked key hides its whole value, object or list included, without descending into
            // it: {"email":"a","token":"x"} becomes {email: a, token: ****}.
            entries.append(name + QStringLiteral(": ") +
                           (maskedKeys().contains(name) ? kMask : textForm(entry.value())));
        }
        return QLatin1Char('{') + entries.join(QStringLiteral(", ")) + QLatin1Char('}');
    }
    if (const JsonArray* array = value.if_array()) {
        QStringList items;
        for (const Json& item : *array)
            items.append(textForm(item));
        return QLatin1Char('[') + items.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    return scalarText(value);
}

QString maskedText(const QByteArray& text) {
    QStringList names;
    for (const QString& key : maskedKeys())
        names.append(QRegularExpression::escape(key));
    // Group 1 is the key with its separator and is kept; group 2 is the value, either quoted or
    // running up to a blank, comma, &, ;, } or ]. So token=abc&x=1 becomes token=****&x=1. The
    // closing quote is optional, so a value cut off by the size limit in bodyText is matched too.
    static const QRegularExpression pattern(
        QStringLiteral("(\"?\\b(?:%1)\\b\"?\\s*[:=]\\s*)(\"[^\"]*\"?|[^\\s,&;}\\]]+)")
            .arg(names.join(QLatin1Char('|'))),
        QRegularExpression::CaseInsensitiveOption);
    return QString::fromUtf8(text).replace(pattern, QStringLiteral("\\1****"));
}

QString bodyText(const QByteArray& body) {
    if (body.isEmpty())
        return QString();
    // Tested before parsing, so a large body is never parsed just for display, and its cut text
    // would not be complete JSON anyway. A body of exactly 65536 bytes still goes to the parser;
    // one of 65537 is cut.
    if (body.size() > kConsoleBodyBytes) {
        // A console line of megabytes helps nobody and costs the window its time.
        return maskedText(body.left(kConsoleBodyBytes)) +
               QStringLiteral("…（共 %1 字节，其余未显示）").arg(body.size());
    }
    try {
        return textForm(JsonMapping::parse(body));
    } catch (const std::exception&) {
        // Not JSON: hide whatever follows a masked key in "key": value or key=value form.
    }
    return maskedText(body);
}

QStringList headerLines(const QList<QPair<QByteArray, QByteArray>>& headers) {
    // One line per name, values of a repeated name joined by ", ", in the order names first appear.
    QList<QByteArray> order;
    // QHash has no fixed order, hence the separate `order` list.
    QHash<QByteArray, QStringList> values;
    for (const auto& [rawName, value] : headers) {
        const QByteArray name = rawName.toLower();
        if (!values.contains(name))
            order.append(name);
        // Each value is masked before joining: two Set-Cookie headers give "set-cookie: ****,
        // ****", which still shows how many there were.
        values[name].append(maskedHeaders().contains(name) ? kMask : QString::fromUtf8(value));
    }
    QStringList lines;
    for (const QByteArray& name : order) {
        lines.append(QStringLiteral("  ") + QString::fromUtf8(name) + QStringLiteral(": ") +
                     values[name].join(QStringLiteral(", ")));
    }
    return lines;
}

// Unlike headerLines, this keeps the spelling and repetition of the names as they were set; lower
// case is used just for the lookup.
QString headerMapText(const QList<QPair<QByteArray, QByteArray>>& headers) {
    QStringList entries;
    for (const auto& [name, value] : headers) {
        const bool secret = maskedHeaders().contains(name.toLower());
        entries.append(QString::fromUtf8(name) + QStringLiteral(": ") +
                       (secret ? kMask : QString::fromUtf8(value)));
    }
    return QLatin1Char('{') + entries.join(QStringLiteral(", ")) + QLatin1Char('}');
}

QString now() {
    return JsonMapping::formatLocalDateTime(QDateTime::currentDateTime());
}

}  // namespace AccountText
