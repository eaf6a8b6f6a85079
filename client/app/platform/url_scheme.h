// Registers this program as the current user's handler of "clash" links, on every start.
#pragma once

#include <QString>

namespace urlscheme {

// `executable` is the program's full path. Returns an error text, empty on success.
QString registerClashScheme(const QString& executable);

// The command line the system runs for a link: the program and the link, each quoted.
QString commandLine(const QString& executable);

}  // namespace urlscheme
