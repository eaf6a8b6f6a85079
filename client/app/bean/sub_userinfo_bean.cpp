/*
 * Splits the header text at semicolons into a table of key to value, then copies the four known
 * keys out of it into a SubUserinfo.
 */
#include "app/bean/sub_userinfo_bean.h"

#include <QHash>
#include <QStringList>

namespace {

std::optional<qint64> valueOf(const QHash<QString, std::optional<qint64>>& seen, const char* key) {
    return seen.value(QString::fromLatin1(key), std::nullopt);
}

}  // namespace

SubUserinfo SubUserinfo::formHString(const QString& text) {
    QHash<QString, std::optional<qint64>> seen;
    for (const QString& part : text.split(u';')) {
        const QStringList pieces = part.trimmed().split(u'=');
        if (pieces.size() < 2)
            continue;
        bool ok = false;
        const qint64 value = pieces[1].trimmed().toLongLong(&ok, 10);
        // A value that does not parse is stored as empty, so "total=10; total=x" leaves total
        // unset instead of 10.
        seen.insert(pieces[0].trimmed(), ok ? std::optional<qint64>(value) : std::nullopt);
    }
    SubUserinfo info;
    info.upload = valueOf(seen, "upload");
    info.download = valueOf(seen, "download");
    info.total = valueOf(seen, "total");
    info.expire = valueOf(seen, "expire");
    return info;
}
