// A desktop's proxy settings held in memory, for tests of what sets and restores them: the
// settings a real back-end would keep, every call in order, and failures on request.
#pragma once

#include "app/platform/system_proxy.h"

#include <QStringList>

#include <memory>

namespace testsupport {

// Implements SystemProxy over a separate Desktop held by shared_ptr. Several objects can share one
// Desktop, so a test can destroy one, create another over the same settings, and still read the
// calls or switch the failure flags from outside.
class MemorySystemProxy : public SystemProxy {
public:
    struct Desktop {
        ProxySettings settings{{QStringLiteral("mode"), QStringLiteral("none")},
                               {QStringLiteral("http"), QString()},
                               {QStringLiteral("https"), QString()}};
        QStringList calls;  // "http 127.0.0.1:7890", "clear", "restore"
        bool failSet = false;
        bool failRestore = false;
    };

    explicit MemorySystemProxy(std::shared_ptr<Desktop> desktop = std::make_shared<Desktop>())
        : _desktop(std::move(desktop)) {}

    const std::shared_ptr<Desktop>& desktop() const { return _desktop; }

    void setProxy(Protocol protocol, const QString& host, int port) override {
        const QString name =
            protocol == Protocol::http ? QStringLiteral("http") : QStringLiteral("https");
        // Logged before the failure check, so a refused call still shows up in calls while
        // settings stay as they were.
        _desktop->calls << QStringLiteral("%1 %2:%3").arg(name, host).arg(port);
        if (_desktop->failSet) {
            throw SystemProxyError(QStringLiteral("refused"));
        }
        _desktop->settings[name] = QStringLiteral("%1:%2").arg(host).arg(port);
        _desktop->settings[QStringLiteral("mode")] = QStringLiteral("manual");
    }
    // Changes the mode alone: the http and https entries keep their addresses, and failSet has no
    // effect here.
    void clear() override {
        _desktop->calls << QStringLiteral("clear");
        _desktop->settings[QStringLiteral("mode")] = QStringLiteral("none");
    }
    ProxySettings current() override { return _desktop->settings; }
    void restore(const ProxySettings& settings) override {
        _desktop->calls << QStringLiteral("restore");
        if (_desktop->failRestore) {
            throw SystemProxyError(QStringLiteral("refused"));
        }
        // Merges by key: the given values overwrite, and keys absent from them stay in place.
        _desktop->settings.insert(settings);
    }

private:
    std::shared_ptr<Desktop> _desktop;
};

}  // namespace testsupport
