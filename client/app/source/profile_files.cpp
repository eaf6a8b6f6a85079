#include "app/source/profile_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <filesystem>
#include <system_error>

namespace ProfileFiles {

namespace {

const QRegularExpression& profilePattern() {
    static const QRegularExpression pattern(QStringLiteral("^[0-9]+\\.yaml$"));
    return pattern;
}

// A staging file, or a temporary file of QSaveFile beside a profile or staging file.
const QRegularExpression& leftoverPattern() {
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9]+\\.yaml(\\.download)?(\\.[A-Za-z0-9]{6})?$"));
    return pattern;
}

std::filesystem::path nativePath(const QString& path) {
    return std::filesystem::path(QDir::toNativeSeparators(path).toStdU16String());
}

}  // namespace

QString newName(const QDateTime& now) {
    return QString::number(now.toMSecsSinceEpoch()) + QStringLiteral(".yaml");
}

bool isPlainFileName(const QString& file) {
    return !file.isEmpty() && file == QFileInfo(file).fileName() && file != QLatin1String(".") &&
           file != QLatin1String("..") && !file.contains(QLatin1Char('\\')) &&
           !file.contains(QLatin1Char('/'));
}

bool isProfileFile(const QString& file) {
    return profilePattern().match(file).hasMatch();
}

QString stagingName(const QString& file) {
    return file + QStringLiteral(".download");
}

bool replace(const QString& source, const QString& target, QString* error) {
    // std::filesystem::rename replaces an existing target on both systems (MoveFileExW with
    // MOVEFILE_REPLACE_EXISTING on Windows), which QFile::rename does not.
    std::error_code code;
    std::filesystem::rename(nativePath(source), nativePath(target), code);
    if (code && error != nullptr) {
        *error = QString::fromStdString(code.message());
    }
    return !code;
}

QStringList removeStray(const QString& dir, const QSet<QString>& keep, bool leftovers) {
    QStringList removed;
    const QDir folder(dir);
    if (dir.isEmpty() || !folder.exists()) {
        return removed;
    }
    // Regular files only: no folders, no links (this program makes neither).
    const QStringList names =
        folder.entryList(QDir::Files | QDir::Hidden | QDir::NoSymLinks | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        const bool stray = isProfileFile(name)
                               ? !keep.contains(name)
                               : leftovers && leftoverPattern().match(name).hasMatch();
        if (stray && QFile::remove(folder.filePath(name))) {
            removed.append(name);
        }
    }
    return removed;
}

}  // namespace ProfileFiles
