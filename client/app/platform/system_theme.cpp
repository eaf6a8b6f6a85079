#include "app/platform/system_theme.h"

#include <QGuiApplication>
#include <QPalette>

namespace systemtheme {

bool paletteIsDark() {
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) &&
           QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

}  // namespace systemtheme
