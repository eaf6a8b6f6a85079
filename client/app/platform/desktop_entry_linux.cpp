#include "app/platform/desktop_entry_linux.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

namespace desktopentry {

QString quoteExecArgument(const QString& argument) {
    QString escaped;
    for (const QChar c : argument) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
            c == QLatin1Char('\\')) {
            escaped += QLatin1Char('\\');
        }
        escaped += c;
    }
    escaped.replace(QLatin1String("%"), QLatin1String("%%"));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

QString write(const QString& path, const QString& content) {
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        return QStringLiteral("cannot create ") + QFileInfo(path).absolutePath();
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return file.errorString();
    }
    file.write(content.toUtf8());
    return file.commit() ? QString() : file.errorString();
}

}  // namespace desktopentry
