#include "app/platform/preferences.h"

#include "app/utils/console.h"

#include <QDir>
#include <QStandardPaths>

namespace {

// The name under which the protected values are filed (keyring service, DPAPI entropy).
const QString kProtectedService = QStringLiteral("Orvane");

}  // namespace

Preferences::Preferences(const QString& settingsFile,
                         std::shared_ptr<ProtectedStorage> protectedStorage)
    : _settings(settingsFile, QSettings::IniFormat), _protected(std::move(protectedStorage)) {}

namespace {

QString configDirectory() {
    QString dir = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    if (dir.isEmpty())
        dir = QDir::homePath() + QStringLiteral("/.config/Orvane");
    return dir;
}

}  // namespace

QString Preferences::defaultSettingsFile() {
    return QDir(configDirectory()).filePath(QStringLiteral("preferences.ini"));
}

std::shared_ptr<Preferences> Preferences::createDefault() {
    return std::make_shared<Preferences>(
        defaultSettingsFile(),
        ProtectedStorage::createDefault(kProtectedService, configDirectory()));
}

// An absent key gives nothing rather than false, so the caller can choose its own default.
std::optional<bool> Preferences::getBool(const QString& key) {
    const QVariant value = _settings.value(key);
    if (!value.isValid())
        return std::nullopt;
    return value.toBool();
}

std::optional<QString> Preferences::getString(const QString& key) {
    const QVariant value = _settings.value(key);
    if (!value.isValid())
        return std::nullopt;
    return value.toString();
}

void Preferences::setBool(const QString& key, bool value) {
    _settings.setValue(key, value);
    flush();
}

void Preferences::setString(const QString& key, const QString& value) {
    _settings.setValue(key, value);
    flush();
}

namespace {

template <class Write>
bool stored(Write write, const QString& failureLine) {
    try {
        write();
        return true;
    } catch (const PreferencesError& e) {
        consoleLine(failureLine + QStringLiteral(": ") + QString::fromUtf8(e.what()));
    }
    return false;
}

}  // namespace

bool Preferences::storeBool(const QString& key, bool value, const QString& failureLine) {
    return stored([&] { setBool(key, value); }, failureLine);
}

bool Preferences::storeString(const QString& key, const QString& value,
                              const QString& failureLine) {
    return stored([&] { setString(key, value); }, failureLine);
}

// An absent key returns early, without touching the file. The credential methods call this each
// time, usually with nothing to remove.
void Preferences::remove(const QString& key) {
    if (!_settings.contains(key))
        return;
    _settings.remove(key);
    flush();
}

// sync() itself reports nothing; a failure shows only in status().
void Preferences::flush() {
    _settings.sync();
    if (_settings.status() != QSettings::NoError) {
        throw PreferencesError("无法写入偏好设置文件: " + _settings.fileName().toStdString());
    }
}

void Preferences::reportUnavailable(const ProtectedStorageError& error) {
    if (_toldUnavailable)
        return;
    _toldUnavailable = true;
    consoleLine(
        QStringLiteral("系统凭据存储不可用，登录信息只在本次运行中有效，下次启动需要重新登录: ") +
        QString::fromStdString(error.what()));
}

// `storageWorks` becomes true only when the storage answered that it has no entry. After an error
// the plain value is returned but left where it is.
QCoro::Task<std::optional<QString>> Preferences::getProtected(QString key) {
    if (auto it = _sessionOnly.constFind(key); it != _sessionOnly.constEnd())
        co_return *it;
    bool storageWorks = false;
    if (_protected) {
        try {
            std::optional<QString> value = co_await _protected->read(key);
            if (value)
                co_return value;
            storageWorks = true;
        } catch (const ProtectedStorageError&) {
            // Fall through to a plain value of an older installation.
        }
    }
    std::optional<QString> plain = getString(key);
    if (plain && storageWorks) {
        // Move a value left in the clear by an older installation into the protected storage.
        try {
            // Written before the plain copy is removed: if the write throws, the file still holds
            // the value.
            co_await _protected->write(key, *plain);
            remove(key);
        } catch (const ProtectedStorageError&) {
        }
    }
    co_return plain;
}

QCoro::Task<bool> Preferences::setProtected(QString key, QString value) {
    bool stored = false;
    if (_protected) {
        try {
            co_await _protected->write(key, value);
            stored = true;
        } catch (const ProtectedStorageError& error) {
            reportUnavailable(error);
        }
    } else {
        reportUnavailable(ProtectedStorageError("no protected storage on this system"));
    }
    if (stored) {
        // A value kept from an earlier failed attempt would otherwise hide the one just stored.
        _sessionOnly.remove(key);
    } else {
        _sessionOnly.insert(key, value);
    }
    remove(key);  // never leave an older clear copy behind
    co_return stored;
}

QCoro::Task<void> Preferences::removeProtected(QString key) {
    _sessionOnly.remove(key);
    if (_protected) {
        try {
            co_await _protected->remove(key);
        } catch (const ProtectedStorageError& error) {
            reportUnavailable(error);
        }
    }
    // Runs even when the protected storage failed, so the plain copy goes in either case.
    remove(key);
}
