#include "app/source/core_config.h"

#include "app/exceptions/message_exception.h"
#include "app/source/request.h"
#include "app/source/request_task.h"

#include <QDebug>

using namespace std::chrono_literals;

CoreConfigBase::CoreConfigBase(Request* request, QObject* parent)
    : QObject(parent), _request(request) {
    _timer.setSingleShot(true);
    _timer.setInterval(1000ms);
    connect(&_timer, &QTimer::timeout, this, &CoreConfigBase::runReaction);
}

CoreConfigBase::~CoreConfigBase() = default;

bool CoreConfigBase::tunEnable() const {
    return _clash.tun && _clash.tun->enable.value_or(false);
}

qint64 CoreConfigBase::mixedPort() const {
    return _clash.mixedPort.value_or(0);
}

void CoreConfigBase::init() {
    if (_reactionInstalled) {
        return;
    }
    _reactionInstalled = true;
    // Installing sends nothing: the current record counts as already handled.
    _lastRunGeneration = _generation;
}

void CoreConfigBase::assign(Config config) {
    _clash = std::move(config);
    ++_generation;
    // The timer is not restarted while it runs, so a steady flow of changes cannot postpone the
    // push: with assignments at 0, 300 and 900 ms, one run at 1000 ms pushes the record of 900 ms.
    if (_reactionInstalled && !_timer.isActive()) {
        _timer.start();  // later assignments ride on this run
    }
    emit clashChanged();
}

void CoreConfigBase::runReaction() {
    if (_generation == _lastRunGeneration) {
        return;
    }
    _lastRunGeneration = _generation;
    const Config current = _clash;
    // Both are started without waiting; their failures are reported, the values stay.
    try {
        if (_configPath.isEmpty()) {
            current.saveFile();
        } else {
            current.saveFile(_configPath);
        }
    } catch (...) {
        // A failed save is only reported, so the patch below still goes out.
        reportUnhandledError(QStringLiteral("CoreConfigBase saving config.yaml"),
                             std::current_exception());
    }
    detachTask(_request->patchConfigs(current), QStringLiteral("CoreConfigBase patching the core"));
}

QCoro::Task<> CoreConfigBase::asyncConfig() {
    auto config = co_await _request->getConfigs();
    if (config) {
        // A reload goes through assign too, so after init() the reloaded record is also saved and
        // patched back.
        assign(std::move(*config));
    }
}

void CoreConfigBase::setState(const ConfigChanges& changes) {
    assign(_clash.copyWith(changes));
}

QCoro::Task<> CoreConfigBase::setTun(bool enable) {
    Config only;
    only.tun = Tun{enable};
    std::optional<QString> refused;
    try {
        co_await _request->patchConfigs(only);
    } catch (const RequestError& e) {
        // The core says why (no privilege, the device in use): that is what the user needs.
        if (!e.response() || e.response()->statusCode != 400) {
            throw;
        }
        refused = Request::controllerMessage(e);
    }
    if (refused) {
        throw MessageException((enable ? tr("无法启用TUN模式: ") : tr("无法关闭TUN模式: ")) +
                               *refused);
    }
    co_await asyncConfig();
}

QCoro::Task<> CoreConfigBase::openTun() {
    return setTun(true);
}

QCoro::Task<> CoreConfigBase::closeTun() {
    return setTun(false);
}

// --- CoreConfig ---

namespace {
template <class T>
QVariant optionalVariant(const std::optional<T>& value) {
    // An invalid QVariant reads as undefined in QML, which keeps an absent setting apart from 0 or
    // false.
    return value ? QVariant::fromValue(*value) : QVariant();
}
}  // namespace

QVariant CoreConfig::redirPort() const {
    return optionalVariant(clash().redirPort);
}
QVariant CoreConfig::tproxyPort() const {
    return optionalVariant(clash().tproxyPort);
}
QVariant CoreConfig::allowLan() const {
    return optionalVariant(clash().allowLan);
}
QVariant CoreConfig::ipv6() const {
    return optionalVariant(clash().ipv6);
}
QString CoreConfig::mode() const {
    return clash().mode ? toWire(*clash().mode) : QString();
}
QString CoreConfig::logLevel() const {
    return clash().logLevel ? toWire(*clash().logLevel) : QString();
}

// Collects the usable entries into one ConfigChanges and applies them together, so one call emits
// clashChanged once. With mixedPort "abc" and ipv6 true, the port fails to convert and is logged,
// and ipv6 is still applied.
void CoreConfig::setStateFrom(const QVariantMap& changes) {
    ConfigChanges c;
    for (auto it = changes.constBegin(); it != changes.constEnd(); ++it) {
        const QString& key = it.key();
        bool ok = true;
        if (key == QLatin1String("mixedPort")) {
            const qint64 port = it.value().toLongLong(&ok);
            if (ok) {
                c.mixedPort = port;
            }
        } else if (key == QLatin1String("redirPort")) {
            const qint64 port = it.value().toLongLong(&ok);
            if (ok) {
                c.redirPort = port;
            }
        } else if (key == QLatin1String("tproxyPort")) {
            const qint64 port = it.value().toLongLong(&ok);
            if (ok) {
                c.tproxyPort = port;
            }
        } else if (key == QLatin1String("allowLan")) {
            // toBool reports no failure, so ok stays true here; the strings "false", "0" and ""
            // give false, other strings true.
            c.allowLan = it.value().toBool();
        } else if (key == QLatin1String("ipv6")) {
            c.ipv6 = it.value().toBool();
        } else if (key == QLatin1String("mode")) {
            c.mode = fromWire<Mode>(it.value().toString());
            ok = c.mode.has_value();
        } else if (key == QLatin1String("logLevel")) {
            c.logLevel = fromWire<LogLevel>(it.value().toString());
            ok = c.logLevel.has_value();
        } else {
            ok = false;
        }
        if (!ok) {
            qWarning().noquote() << "CoreConfig.setState: ignored" << key << it.value().toString();
        }
    }
    setState(c);
}
