// Windows check of the start at login as the program does it, built by the windows preset and run
// under Wine by the Linux suite: switching it on writes the Run-key value with the quoted program
// (a path with a blank and Chinese characters) and the login argument, which Qt's own registry
// access reads back; switching it off removes the value.
#include "app/platform/autostart.h"

#include <QCoreApplication>
#include <QSettings>

#include <cstdio>

namespace {

int failed(const char* step, const QString& detail) {
    std::fprintf(stderr, "%s: %s\n", step, detail.toUtf8().constData());
    return 1;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const QString program = QStringLiteral("C:/Program Files/Orvane 加速/orvane.exe");
    const QString expected =
        QStringLiteral("\"C:\\Program Files\\Orvane 加速\\orvane.exe\" --autostart");
    QSettings run(
        QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"),
        QSettings::NativeFormat);
    if (const QString error = autostart::setEnabled(false, program); !error.isEmpty()) {
        return failed("clean start", error);
    }
    if (autostart::isEnabled()) {
        return failed("clean start", QStringLiteral("still enabled"));
    }
    if (const QString error = autostart::setEnabled(true, program); !error.isEmpty()) {
        return failed("switch on", error);
    }
    run.sync();
    if (!autostart::isEnabled() || run.value(QStringLiteral("Orvane")).toString() != expected) {
        return failed("read back", run.value(QStringLiteral("Orvane")).toString());
    }
    if (const QString error = autostart::setEnabled(false, program); !error.isEmpty()) {
        return failed("switch off", error);
    }
    run.sync();
    if (autostart::isEnabled() || run.contains(QStringLiteral("Orvane"))) {
        return failed("switch off", QStringLiteral("the value is still there"));
    }
    std::printf("ok\n");
    return 0;
}
