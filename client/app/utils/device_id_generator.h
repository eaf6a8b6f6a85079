// The installation's device identifier, sent as "imei" with every sign-in and registration:
// generated once from facts about the machine, its user and its network plus a fixed salt,
// hashed with SHA-256 and kept in the preferences store.
#pragma once

#include <qcoro/qcorotask.h>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class HttpClient;
class Preferences;

class DeviceIdGenerator {
public:
    // Where the generator looks; tests replace parts of it. Empty members mean the defaults:
    // the external IP lookup of the build settings, the system's device information.
    struct Environment {
        QUrl externalIpUrl;
        std::function<QString()> deviceInfo;  // throws when the information cannot be read
    };

    // The stored identifier, or a new one that is then stored in `store` (its external address
    // looked up through `http`, the process's one HTTP client). Fails only when the preferences
    // store fails or is missing.
    static QCoro::Task<QString> getDeviceId(HttpClient& http, std::shared_ptr<Preferences> store,
                                            Environment environment = {});

    static constexpr const char* storageKey = "cached_device_id_V7";

    // The parts of one generation; see getDeviceId().
    static QCoro::Task<QString> _generateDeviceId(HttpClient& http, Environment environment = {});
    static QCoro::Task<QString> _getDeviceInfo(Environment environment = {});
    static QString _getSystemInfo();
    static QCoro::Task<QString> _getIpInfo(HttpClient& http, Environment environment = {});
    static QCoro::Task<QString> _getExternalIp(HttpClient& http, Environment environment = {});
    static QCoro::Task<QString> _getHardwareInfo();
    static QString _getFallbackDeviceId();

    // Upper-case hexadecimal SHA-256 of the UTF-8 bytes of `text`.
    static QString sha256Hex(const QString& text);
    // A hash of `text` that is the same in every process (FNV-1a, 64 bits).
    static quint64 stableHash(const QString& text);
};
