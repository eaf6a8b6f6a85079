// The key-value preferences store. Plain keys live in the user's settings file (QSettings);
// credential keys live in the per-user protected storage, with a plain value under the same key
// read only as a fallback (older installations) and removed together with the protected one.
// When no protected storage works, credentials are kept in memory for this session only.
#pragma once

#include "app/platform/protected_storage.h"

#include <qcoro/qcorotask.h>
#include <QHash>
#include <QSettings>
#include <QString>

#include <memory>
#include <optional>
#include <stdexcept>

// The settings file cannot be read or written.
class PreferencesError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Preferences {
public:
    // `settingsFile`: the INI file of the plain keys. `protectedStorage` may be null (none).
    Preferences(const QString& settingsFile, std::shared_ptr<ProtectedStorage> protectedStorage);

    // The user's store: the settings file in the application's configuration folder and the
    // platform's protected storage. The program makes one (AppEnvironment in its container).
    static std::shared_ptr<Preferences> createDefault();
    // The user's settings file, which createDefault's store uses.
    static QString defaultSettingsFile();

    // Plain values; absent keys give nothing. Writes are flushed at once and throw
    // PreferencesError when the file could not be written.
    std::optional<bool> getBool(const QString& key);
    std::optional<QString> getString(const QString& key);
    void setBool(const QString& key, bool value);
    void setString(const QString& key, const QString& value);
    void remove(const QString& key);
    // setBool/setString for choices the program does without when they cannot be kept: a
    // failure is printed after `failureLine` ("保存主题设置失败") and gives false.
    bool storeBool(const QString& key, bool value, const QString& failureLine);
    bool storeString(const QString& key, const QString& value, const QString& failureLine);

    // Credentials. Reading tries this session's value, the protected storage, then a plain value
    // (which is moved into the protected storage when that works).
    QCoro::Task<std::optional<QString>> getProtected(QString key);
    // True when the value was stored protected; false when it is kept for this session only
    // (no usable protected storage; the user is told once on the console). Never writes the value
    // in the clear, and drops any plain value under the key.
    QCoro::Task<bool> setProtected(QString key, QString value);
    // Removes the protected and the plain value.
    QCoro::Task<void> removeProtected(QString key);

    QString fileName() const { return _settings.fileName(); }

private:
    void flush();
    void reportUnavailable(const ProtectedStorageError& error);

    QSettings _settings;
    std::shared_ptr<ProtectedStorage> _protected;
    QHash<QString, QString> _sessionOnly;
    bool _toldUnavailable = false;
};
