// The desktop's way: a desktop entry in the user's applications folder that handles
// x-scheme-handler/clash, made the default handler through xdg-mime when that tool exists.
#include "url_scheme.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>

namespace urlscheme {

namespace {

// Quoting of an argument in a desktop entry's Exec key.
QString quoteExecArgument(const QString& argument) {
    QString escaped;
    for (const QChar c : argument) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
            c == QLatin1Char('\\')) {
            escaped += QLatin1Char('\\');
        }
        escaped += c;
    }
    // A literal percent sign is written twice in Exec.
    escaped.replace(QLatin1String("%"), QLatin1String("%%"));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

}  // namespace

QString commandLine(const QString& executable) {
    return quoteExecArgument(executable) + QStringLiteral(" %u");
}

QString registerClashScheme(const QString& executable) {
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation);
    if (dir.isEmpty() || !QDir().mkpath(dir)) {
        return QStringLiteral("no applications folder");
    }
    const QString name = QStringLiteral("orvane-clash-handler.desktop");
    QSaveFile file(dir + QLatin1Char('/') + name);
    if (!file.open(QIODevice::WriteOnly)) {
        return file.errorString();
    }
    const QString entry = QStringLiteral(
                              "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Name=Orvane加速器\n"
                              "Exec=%1\n"
                              "NoDisplay=true\n"
                              "Terminal=false\n"
                              "MimeType=x-scheme-handler/clash;\n")
                              .arg(commandLine(executable));
    file.write(entry.toUtf8());
    if (!file.commit()) {
        return file.errorString();
    }
    const QString xdgMime = QStandardPaths::findExecutable(QStringLiteral("xdg-mime"));
    if (!xdgMime.isEmpty()) {
        QProcess::execute(
            xdgMime, {QStringLiteral("default"), name, QStringLiteral("x-scheme-handler/clash")});
    }
    return {};
}

}  // namespace urlscheme
