#include "app/utils/utils.h"

#include "app/enum/type_enum.h"

QString dataformat(qint64 bytes) {
    const QList<DataUnit> units = valueConstants<DataUnit>();
    double value = static_cast<double>(bytes);
    qsizetype unit = 0;
    while (value > 1024.0 && unit + 1 < units.size()) {
        value /= 1024.0;
        ++unit;
    }
    return QString::number(value, 'f', 1) + u' ' + toWire(units[unit]);
}
