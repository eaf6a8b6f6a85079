/*
 * Turns enumeration constants into screen text: displayValue reuses the wire name, while showName
 * has its own translated names.
 */
#include "app/enum/type_enum.h"

#include <QCoreApplication>

QString displayValue(GroupType value) {
    return toWire(value);
}
QString displayValue(Mode value) {
    return toWire(value);
}
QString displayValue(DataUnit value) {
    return toWire(value);
}
QString displayValue(LogLevel value) {
    return toWire(value).toUpper();
}

QString showName(SortType value) {
    switch (value) {
        case SortType::Default:
            return QCoreApplication::translate("SortType", "默认");
        case SortType::Name:
            return QCoreApplication::translate("SortType", "名称");
        case SortType::Delay:
            return QCoreApplication::translate("SortType", "延迟");
    }
    // Reached only by a value outside the enumeration.
    return {};
}

QStringList showNameList() {
    QStringList out;
    // Follows the wire table's order, so index 2 is Delay.
    for (SortType value : valueConstants<SortType>())
        out.append(showName(value));
    return out;
}
