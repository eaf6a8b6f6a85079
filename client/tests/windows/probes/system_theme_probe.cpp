// Windows check of the "跟随系统" theme as the program reads it, built by the windows preset and
// run under Wine by the Linux suite: the per-user "apps use light theme" value, written through
// Qt's registry access, decides whether the desktop asks for dark applications.
#include "app/platform/system_theme.h"

#include <QCoreApplication>
#include <QSettings>

#include <cstdio>
#include <utility>

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QSettings personalize(
        QStringLiteral(
            "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize"),
        QSettings::NativeFormat);
    const QVariant before = personalize.value(QStringLiteral("AppsUseLightTheme"));
    int result = 0;
    for (const auto& [light, dark] : {std::pair{0, true}, std::pair{1, false}}) {
        personalize.setValue(QStringLiteral("AppsUseLightTheme"), light);
        personalize.sync();
        if (systemtheme::prefersDark() != dark) {
            std::fprintf(stderr, "AppsUseLightTheme=%d read as %s\n", light,
                         dark ? "light" : "dark");
            result = 1;
        }
    }
    if (before.isValid()) {
        personalize.setValue(QStringLiteral("AppsUseLightTheme"), before);
    } else {
        personalize.remove(QStringLiteral("AppsUseLightTheme"));
    }
    if (result == 0) {
        std::printf("ok\n");
    }
    return result;
}
