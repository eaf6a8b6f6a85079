// Diagnostic lines on the console: plain UTF-8 lines on standard output, flushed at once so that
// they interleave correctly with the core's own output. Tests may install a sink to read them.
#pragma once

#include <QString>

#include <cstdio>
#include <functional>

using ConsoleSink = std::function<void(const QString&)>;

inline ConsoleSink& consoleSink() {
    static ConsoleSink sink;
    return sink;
}

// Sends every following line to `sink` as well as to standard output (an empty sink stops that).
inline void setConsoleSink(ConsoleSink sink) {
    consoleSink() = std::move(sink);
}

// The program's log file of this run (RunLog) hears every line too; apart from the sink above,
// which tests use.
inline ConsoleSink& consoleRecorder() {
    static ConsoleSink recorder;
    return recorder;
}

inline void setConsoleRecorder(ConsoleSink recorder) {
    consoleRecorder() = std::move(recorder);
}

inline void consoleLine(const QString& line) {
    const QByteArray utf8 = line.toUtf8();
    std::fwrite(utf8.constData(), 1, static_cast<size_t>(utf8.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    if (consoleSink()) {
        consoleSink()(line);
    }
    if (consoleRecorder()) {
        consoleRecorder()(line);
    }
}
