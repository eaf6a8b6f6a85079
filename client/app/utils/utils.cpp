#include "app/utils/utils.h"

#include "app/enum/type_enum.h"

#include <QUrl>

QString dataformat(qint64 bytes) {
    // Built once: the connections table formats thousands of sizes a second.
    static const QStringList units = valueList<DataUnit>();
    double value = static_cast<double>(bytes);
    qsizetype unit = 0;
    while (value > 1024.0 && unit + 1 < units.size()) {
        value /= 1024.0;
        ++unit;
    }
    return QString::number(value, 'f', 1) + u' ' + units[unit];
}

bool isHttpAddress(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && url.isValid() &&
           !url.host().isEmpty();
}
