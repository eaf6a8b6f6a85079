#include "app/utils/utils.h"

#include "app/enum/type_enum.h"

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
