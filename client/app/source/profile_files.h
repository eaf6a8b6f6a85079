// The files of the profiles folder that this program makes, and tidying that folder. A profile
// file is "<milliseconds>.yaml"; a download is written beside it as "<name>.download" (and by
// QSaveFile through a temporary "<name>.XXXXXX") until it has passed the core's check. Only names
// of these forms are ever removed, and only directly inside the profiles folder: a file the user
// put there, a folder, a link, or anything outside stays.
#pragma once

#include <QDateTime>
#include <QSet>
#include <QString>

namespace ProfileFiles {

// "<milliseconds of `now`>.yaml"
QString newName(const QDateTime& now);
// A bare file name without any folder part ("." and ".." excluded): never a path elsewhere.
bool isPlainFileName(const QString& file);
// A profile file name this program gives ("<digits>.yaml").
bool isProfileFile(const QString& file);
// Where the download that will replace `file` is written until it has been checked.
QString stagingName(const QString& file);
// Replaces `target` by `source` in one step (both in the same folder): a reader sees the old
// file or the new one, never a mix. False (with `error` set) when it cannot.
bool replace(const QString& source, const QString& target, QString* error);

// Removes the profile files of `dir` that `keep` does not name; with `leftovers`, also the
// staging and temporary files that an interrupted download left. Returns the removed names.
QStringList removeStray(const QString& dir, const QSet<QString>& keep, bool leftovers);

}  // namespace ProfileFiles
