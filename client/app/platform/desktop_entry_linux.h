// Desktop entries (freedesktop.org .desktop files) that this program writes for the user: the
// quoting of the Exec key and writing an entry in one step.
#pragma once

#include <QString>

namespace desktopentry {

// `argument` quoted for a desktop entry's Exec key (a literal percent sign doubled).
QString quoteExecArgument(const QString& argument);

// Writes `content` to `path` as a whole (the folder made when missing). Returns an error text,
// empty on success.
QString write(const QString& path, const QString& content);

}  // namespace desktopentry
