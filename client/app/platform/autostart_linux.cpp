// The XDG way: a desktop entry in the user's autostart folder ($XDG_CONFIG_HOME/autostart),
// which every freedesktop.org session runs at login.
#include "app/platform/autostart.h"
#include "app/platform/desktop_entry_linux.h"

#include <QFile>
#include <QStandardPaths>

namespace autostart {

QString location() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart/orvane.desktop");
}

QString commandLine(const QString& executable) {
    return desktopentry::quoteExecArgument(executable) + QLatin1Char(' ') +
           QLatin1String(kLoginArgument);
}

bool isEnabled() {
    return QFile::exists(location());
}

QString setEnabled(bool on, const QString& executable) {
    const QString path = location();
    if (!on) {
        if (QFile::exists(path) && !QFile::remove(path)) {
            return QStringLiteral("cannot remove ") + path;
        }
        return {};
    }
    return desktopentry::write(path, QStringLiteral("[Desktop Entry]\n"
                                                    "Type=Application\n"
                                                    "Name=Orvane加速器\n"
                                                    "Exec=%1\n"
                                                    "Terminal=false\n"
                                                    "X-GNOME-Autostart-enabled=true\n")
                                         .arg(commandLine(executable)));
}

}  // namespace autostart
