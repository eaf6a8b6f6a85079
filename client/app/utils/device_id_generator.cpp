#include "app/utils/device_id_generator.h"

#include "app/platform/preferences.h"
#include "app/source/request_client.h"
#include "app/utils/build_settings.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QStringList>
#include <QSysInfo>
#include <QThread>

#include <stdexcept>

#ifdef _WIN32
#include <QSettings>
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace {

QString userName() {
#ifdef _WIN32
    return qEnvironmentVariable("USERNAME");
#else
    // The effective user's account entry comes first; USER is read only when there is no entry or
    // no name in it.
    if (const passwd* entry = getpwuid(geteuid()); entry != nullptr && entry->pw_name != nullptr) {
        return QString::fromLocal8Bit(entry->pw_name);
    }
    return qEnvironmentVariable("USER");
#endif
}

// Computer name, user name, product name and version, as the system reports them.
QString systemDeviceInfo() {
    const QString computer = QSysInfo::machineHostName();
    const QString user = userName();
    // Only these two names are mandatory: throwing here makes _generateDeviceId() use its
    // fallback. A missing product or version merely leaves an empty piece, as in "pc|ann||".
    if (computer.isEmpty() || user.isEmpty()) {
        throw std::runtime_error("computer or user name unavailable");
    }
#ifdef _WIN32
    const QSettings version(
        QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"),
        QSettings::NativeFormat);
    const QString product = version.value(QStringLiteral("ProductName")).toString();
    const QString display = version.value(QStringLiteral("DisplayVersion")).toString();
#else
    const QString product = QSysInfo::prettyProductName();
    const QString display = QSysInfo::productVersion();
#endif
    return QStringList{computer, user, product, display}.join(QLatin1Char('|'));
}

QString platformName() {
#ifdef _WIN32
    return QStringLiteral("windows");
#else
    return QSysInfo::kernelType();
#endif
}

}  // namespace

QCoro::Task<QString> DeviceIdGenerator::getDeviceId(HttpClient& http,
                                                    std::shared_ptr<Preferences> store,
                                                    Environment environment) {
    if (!store)
        throw PreferencesError("no preferences store for the device identifier");
    const auto prefs = std::move(store);
    // An empty stored value counts as none, so it is replaced by a new identifier.
    if (auto stored = prefs->getString(QString::fromLatin1(storageKey));
        stored && !stored->isEmpty()) {
        co_return *stored;
    }
    const QString id = co_await _generateDeviceId(http, std::move(environment));
    // A fallback identifier is stored like a regular one, so later runs keep it.
    prefs->setString(QString::fromLatin1(storageKey), id);
    co_return id;
}

QCoro::Task<QString> DeviceIdGenerator::_generateDeviceId(HttpClient& http,
                                                          Environment environment) {
    try {
        const QString device = co_await _getDeviceInfo(environment);
        const QString system = _getSystemInfo();
        const QString ip = co_await _getIpInfo(http, environment);
        const QString hardware = co_await _getHardwareInfo();
        const QString salt = QString::fromLatin1(BuildSettings::deviceIdSalt);
        co_return sha256Hex(QStringList{device, system, ip, hardware, salt}.join(QLatin1Char('|')));
    } catch (const std::exception&) {
        // co_await is not allowed in a catch handler, so the fallback has to be a plain function.
        co_return _getFallbackDeviceId();
    }
}

QCoro::Task<QString> DeviceIdGenerator::_getDeviceInfo(Environment environment) {
    const auto& source = environment.deviceInfo;
    co_return source ? source() : systemDeviceInfo();
}

QString DeviceIdGenerator::_getSystemInfo() {
    return QStringList{platformName(), QSysInfo::kernelVersion(), QHostInfo::localHostName(),
                       QString::number(QThread::idealThreadCount())}
        .join(QLatin1Char('|'));
}

QCoro::Task<QString> DeviceIdGenerator::_getIpInfo(HttpClient& http, Environment environment) {
    try {
        QStringList entries;
        for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
            for (const QNetworkAddressEntry& entry : iface.addressEntries()) {
                QHostAddress address = entry.ip();
                if (address.isLoopback() || address.isLinkLocal())
                    continue;
                // A scope would add "%" and an interface name or number to the address text.
                address.setScopeId(QString());
                entries.append(iface.name() + QLatin1Char(':') + address.toString());
            }
        }
        const QString external = co_await _getExternalIp(http, std::move(environment));
        co_return entries.join(QLatin1Char('|')) + QStringLiteral("|external:") + external;
    } catch (const std::exception&) {
        co_return QStringLiteral("ip_unavailable");
    }
}

QCoro::Task<QString> DeviceIdGenerator::_getExternalIp(HttpClient& http, Environment environment) {
    QUrl url = environment.externalIpUrl;
    if (url.isEmpty())
        url = QUrl(QString::fromLatin1(BuildSettings::externalIpUrl));
    try {
        // No headers of its own: the lookup learns nothing about this program.
        const HttpSettings settings =
            HttpSettings::api(std::chrono::seconds(5), std::chrono::seconds(5));
        const HttpResponse response = co_await http.send(settings, "GET", url);
        // The answer only feeds the digest; a huge one is cut rather than carried around.
        const QString body = QString::fromUtf8(response.body.left(256)).trimmed();
        co_return body.isEmpty() ? QStringLiteral("unknown_external_ip") : body;
    } catch (const std::exception&) {
        co_return QStringLiteral("external_ip_unavailable");
    }
}

QCoro::Task<QString> DeviceIdGenerator::_getHardwareInfo() {
    const QString executable = QCoreApplication::applicationFilePath();
    if (executable.isEmpty())
        co_return QStringLiteral("hardware_unavailable");
    // The milliseconds make this part differ from one generation to the next, even for the same
    // path, so the digest cannot be recomputed later.
    co_return QString::number(stableHash(executable)) + QLatin1Char('|') +
        QString::number(QDateTime::currentMSecsSinceEpoch());
}

QString DeviceIdGenerator::_getFallbackDeviceId() {
    const QString host = QHostInfo::localHostName();
    return sha256Hex(host + QStringLiteral("|windows|") +
                     QString::number(QDateTime::currentMSecsSinceEpoch()) + QLatin1Char('|') +
                     QString::number(stableHash(host)));
}

QString DeviceIdGenerator::sha256Hex(const QString& text) {
    // The 32 digest bytes become 64 characters, whichever route supplied the text.
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex().toUpper());
}

quint64 DeviceIdGenerator::stableHash(const QString& text) {
    quint64 hash = 14695981039346656037ULL;
    for (const char byte : text.toUtf8()) {
        // The cast keeps bytes from 0x80 up from being sign-extended where char is signed;
        // otherwise 0xE5 would flip the upper 56 bits of the hash as well, and the result would
        // depend on the platform.
        hash ^= static_cast<unsigned char>(byte);
        // Unsigned overflow wraps modulo 2^64, which the algorithm relies on. Empty text skips the
        // loop and returns the starting constant.
        hash *= 1099511628211ULL;
    }
    return hash;
}
