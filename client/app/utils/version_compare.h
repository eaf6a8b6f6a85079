// Which of two release versions is newer, for the update notice and the settings' version row.
// Versions are dotted numbers with an optional "v" ("v1.2.10", "1.2"); only the first three
// numbers count, and a piece that is not a number counts as 0.
#pragma once

#include <QString>

// True when `latest` is newer than `current`.
bool isNewerVersion(const QString& latest, const QString& current);

// The program's own version ("1.0.0"), from the build.
QString ownVersion();
