#include "app/source/startup_settings.h"

#include "app/platform/autostart.h"
#include "app/platform/preferences.h"
#include "app/utils/console.h"

namespace {

QString wire(StartupSettings::Connection connection) {
    switch (connection) {
        case StartupSettings::Connection::systemProxy:
            return QStringLiteral("system_proxy");
        case StartupSettings::Connection::tun:
            return QStringLiteral("tun");
        case StartupSettings::Connection::off:
            break;
    }
    return QStringLiteral("off");
}

}  // namespace

StartupSettings::StartupSettings(std::shared_ptr<Preferences> preferences, QString executable,
                                 QObject* parent)
    : QObject(parent), _preferences(std::move(preferences)), _executable(std::move(executable)) {}

bool StartupSettings::autostart() const {
    return autostart::isEnabled();
}

QString StartupSettings::setAutostart(bool on) {
    const QString error = autostart::setEnabled(on, _executable);
    if (!error.isEmpty()) {
        consoleLine(QStringLiteral("设置开机自启失败: ") + error);
    }
    emit changed();
    return error;
}

void StartupSettings::refreshAutostart() {
    if (autostart::isEnabled()) {
        const QString error = autostart::setEnabled(true, _executable);
        if (!error.isEmpty()) {
            consoleLine(QStringLiteral("更新开机自启项失败: ") + error);
        }
    }
}

bool StartupSettings::flag(const char* key) const {
    return _preferences && _preferences->getBool(QString::fromLatin1(key)).value_or(false);
}

void StartupSettings::setFlag(const char* key, bool on) {
    if (!_preferences || flag(key) == on) {
        return;
    }
    if (_preferences->storeBool(QString::fromLatin1(key), on, QStringLiteral("保存启动设置失败"))) {
        emit changed();
    }
}

bool StartupSettings::quietStart() const {
    return flag(kQuietStartKey);
}

void StartupSettings::setQuietStart(bool on) {
    setFlag(kQuietStartKey, on);
}

bool StartupSettings::autoConnect() const {
    return flag(kAutoConnectKey);
}

void StartupSettings::setAutoConnect(bool on) {
    setFlag(kAutoConnectKey, on);
}

StartupSettings::Connection StartupSettings::lastConnection() const {
    const QString value =
        _preferences
            ? _preferences->getString(QString::fromLatin1(kLastConnectionKey)).value_or(QString())
            : QString();
    for (Connection c : {Connection::systemProxy, Connection::tun}) {
        if (value == wire(c)) {
            return c;
        }
    }
    return Connection::off;
}

void StartupSettings::rememberConnection(Connection connection) {
    if (!_preferences || lastConnection() == connection) {
        return;
    }
    _preferences->storeString(QString::fromLatin1(kLastConnectionKey), wire(connection),
                              QStringLiteral("保存连接状态失败"));
}

StartupSettings::Connection StartupSettings::takeConnectionToRestore() {
    if (_restoreTaken) {
        return Connection::off;
    }
    _restoreTaken = true;
    return autoConnect() ? lastConnection() : Connection::off;
}
