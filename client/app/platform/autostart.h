// Starting the program when the user logs in: one entry per user that the desktop runs at login
// (an XDG autostart entry on Linux, the per-user Run key on Windows). The entry passes
// `kLoginArgument`, so a start from it is quiet (the window stays in the tray).
#pragma once

#include <QString>
#include <QStringList>

namespace autostart {

inline constexpr char kLoginArgument[] = "--autostart";

// Whether the program's arguments say it was started by the login entry.
bool launchedAtLogin(const QStringList& arguments);

// The command the entry runs for `executable` (the program's full path, quoted).
QString commandLine(const QString& executable);

// Whether this user's login entry exists.
bool isEnabled();
// Writes the entry for `executable` (replacing an older one, so a moved program is found) or
// removes it. Returns an error text, empty on success.
QString setEnabled(bool on, const QString& executable);

// Where the entry lives, for messages and the diagnostics bundle: a file path on Linux, the
// registry value's path on Windows.
QString location();

}  // namespace autostart
