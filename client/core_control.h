// Loads the core library from the program's own folder and offers its four exports as
// operations. Every call runs synchronously on the calling (UI) thread; the returned task is
// already complete with the result or the error.
#pragma once

#include "clash_generated_bindings.h"

#include <qcoro/qcorotask.h>
#include <QString>

#include <memory>

class CoreControl {
public:
    // The platform's file name of the core library: libclash.dll, libclash.so, libclash.dylib.
    static QString libraryFileName();
    // Opens the library beside the executable (or at `libraryPath`) and creates the binding.
    // Throws ClashLibraryError when it cannot be loaded. Only the first successful call counts.
    static void init(const QString& libraryPath = {});
    static bool isLoaded();

    static QCoro::Task<bool> setHomeDir(QString directory);
    static QCoro::Task<bool> verifyMMDB(QString path);
    static QCoro::Task<QString> startRust(QString address);
    static QCoro::Task<bool> startService();

private:
    static Clash& clash();
    static std::unique_ptr<Clash> _clash;
};
