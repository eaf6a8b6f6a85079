// Windows: HKCU\...\Themes\Personalize AppsUseLightTheme (0 asks for dark applications), and Qt's
// own notice of a changed colour scheme.
#include "app/platform/system_theme.h"

#include <windows.h>

#include <QGuiApplication>
#include <QStyleHints>

namespace systemtheme {

bool prefersDark() {
    DWORD value = 1;
    DWORD size = sizeof(value);
    if (RegGetValueW(
            HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
            L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &value, &size) == ERROR_SUCCESS) {
        return value == 0;
    }
    return paletteIsDark();
}

void watch(QObject* context, std::function<void()> changed) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    QObject::connect(QGuiApplication::styleHints(), &QStyleHints::colorSchemeChanged, context,
                     [changed] { changed(); });
#else
    // No notice before Qt 6.5: read again whenever the program comes to the front.
    QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, context,
                     [changed](Qt::ApplicationState state) {
                         if (state == Qt::ApplicationActive) {
                             changed();
                         }
                     });
#endif
}

}  // namespace systemtheme
