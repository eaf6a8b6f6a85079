// Collects the console lines written while it lives.
#pragma once

#include "app/utils/console.h"

#include <QStringList>

namespace testsupport {

class ConsoleCapture {
public:
    ConsoleCapture() {
        setConsoleSink([this](const QString& line) { _lines.append(line); });
    }
    ~ConsoleCapture() { setConsoleSink({}); }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    const QStringList& lines() const { return _lines; }
    QString text() const { return _lines.join(QLatin1Char('\n')); }
    void clear() { _lines.clear(); }

    // Index of the first line that starts with `prefix`, at or after `from`; -1 when none.
    qsizetype find(const QString& prefix, qsizetype from = 0) const {
        for (qsizetype i = from; i < _lines.size(); ++i) {
            if (_lines[i].startsWith(prefix))
                return i;
        }
        return -1;
    }
    qsizetype count(const QString& prefix) const {
        qsizetype n = 0;
        for (const QString& line : _lines)
            n += line.startsWith(prefix) ? 1 : 0;
        return n;
    }

private:
    QStringList _lines;
};

}  // namespace testsupport
