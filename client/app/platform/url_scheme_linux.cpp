// The desktop's way: a desktop entry in the user's applications folder that handles
// x-scheme-handler/clash, made the default handler through xdg-mime when that tool exists.
#include "url_scheme.h"

#include "app/platform/desktop_entry_linux.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>

namespace urlscheme {

QString commandLine(const QString& executable) {
    return desktopentry::quoteExecArgument(executable) + QStringLiteral(" %u");
}

QString registerClashScheme(const QString& executable) {
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation);
    if (dir.isEmpty() || !QDir().mkpath(dir)) {
        return QStringLiteral("no applications folder");
    }
    const QString name = QStringLiteral("orvane-clash-handler.desktop");
    const QString entry = QStringLiteral(
                              "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Name=Orvane加速器\n"
                              "Exec=%1\n"
                              "NoDisplay=true\n"
                              "Terminal=false\n"
                              "MimeType=x-scheme-handler/clash;\n")
                              .arg(commandLine(executable));
    if (const QString error = desktopentry::write(dir + QLatin1Char('/') + name, entry);
        !error.isEmpty()) {
        return error;
    }
    const QString xdgMime = QStandardPaths::findExecutable(QStringLiteral("xdg-mime"));
    if (!xdgMime.isEmpty()) {
        QProcess::execute(
            xdgMime, {QStringLiteral("default"), name, QStringLiteral("x-scheme-handler/clash")});
    }
    return {};
}

}  // namespace urlscheme
