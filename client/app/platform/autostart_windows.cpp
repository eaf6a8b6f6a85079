// Windows: the value "Orvane" of the current user's Run key.
#include "app/platform/autostart.h"
#include "app/platform/run_key.h"

#include <QDir>

namespace autostart {

namespace {

const std::wstring kValueName = L"Orvane";

}  // namespace

QString location() {
    return QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\Orvane");
}

QString commandLine(const QString& executable) {
    // Quoted, so a path with blanks cannot start another program.
    return QLatin1Char('"') + QDir::toNativeSeparators(executable) + QStringLiteral("\" ") +
           QLatin1String(kLoginArgument);
}

bool isEnabled() {
    std::wstring command;
    return runkey::query(kValueName, command);
}

QString setEnabled(bool on, const QString& executable) {
    std::wstring error;
    const bool done = on ? runkey::set(kValueName, commandLine(executable).toStdWString(), error)
                         : runkey::remove(kValueName, error);
    return done ? QString() : QString::fromStdWString(error);
}

}  // namespace autostart
