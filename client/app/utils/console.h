// Diagnostic lines on the console: plain UTF-8 lines on standard output, flushed at once so that
// they interleave correctly with the core's own output.
#pragma once

#include <QString>

#include <cstdio>

inline void consoleLine(const QString& line) {
    const QByteArray utf8 = line.toUtf8();
    std::fwrite(utf8.constData(), 1, static_cast<size_t>(utf8.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}
