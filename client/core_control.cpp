/*
 * Keeps the one binding to the core library and wraps its exports as tasks. init() must succeed
 * first; until then clash() throws, and inside the operations that error travels in the returned
 * task instead of leaving the call directly. Operations with a text argument copy it into a local
 * buffer for the call, and raw results become a bool or a string.
 */
#include "core_control.h"

#include <QCoreApplication>
#include <QDir>

std::unique_ptr<Clash> CoreControl::_clash;

namespace {

// The exports take a writable NUL-terminated UTF-8 copy of the text. The library copies what it
// keeps, so the buffer is released after the call.
QByteArray argumentCopy(const QString& text) {
    QByteArray utf8 = text.toUtf8();
    utf8.detach();
    return utf8;
}

}  // namespace

QString CoreControl::libraryFileName() {
#if defined(Q_OS_WIN)
    return QStringLiteral("libclash.dll");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("libclash.dylib");
#else
    return QStringLiteral("libclash.so");
#endif
}

void CoreControl::init(const QString& libraryPath) {
    if (_clash) {
        return;
    }
    // An absolute path, so the loader never searches the working directory or the system paths.
    const QString path =
        libraryPath.isEmpty()
            ? QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(libraryFileName())
            : QDir().absoluteFilePath(libraryPath);
    auto library = std::make_unique<QLibrary>(path);
    if (!library->load()) {
        throw ClashLibraryError("Cannot load the core library " + path.toStdString() + ": " +
                                library->errorString().toStdString());
    }
    // Assigned only after a successful load, so a failed init() leaves isLoaded() false and can be
    // repeated.
    _clash = std::make_unique<Clash>(std::move(library));
}

bool CoreControl::isLoaded() {
    return static_cast<bool>(_clash);
}

Clash& CoreControl::clash() {
    if (!_clash) {
        throw ClashLibraryError("The core library is not loaded");
    }
    return *_clash;
}

QCoro::Task<bool> CoreControl::setHomeDir(QString directory) {
    QByteArray argument = argumentCopy(directory);
    // Only 1 means success; any other byte becomes false, not an error.
    co_return clash().SetHomeDir(argument.data()) == 1;
}

QCoro::Task<bool> CoreControl::verifyMMDB(QString path) {
    QByteArray argument = argumentCopy(path);
    co_return clash().VerifyMMDB(argument.data()) == 1;
}

QCoro::Task<QString> CoreControl::startRust(QString address) {
    QByteArray argument = argumentCopy(address);
    const char* listening = clash().StartRust(argument.data());
    // Null is the failure signal here, reported as an error rather than as an empty address.
    if (listening == nullptr) {
        throw ClashLibraryError("The core did not start its controller on " +
                                address.toStdString());
    }
    co_return QString::fromUtf8(listening);
}

QCoro::Task<bool> CoreControl::startService() {
    co_return clash().StartService() == 1;
}
