// The text to show or log for a caught error.
#pragma once

#include <QString>

#include <exception>

// A MessageException's message (written for the user), another exception's what(), and
// `fallback` for anything else (an empty what() included).
QString errorMessage(const std::exception_ptr& error, const QString& fallback);
