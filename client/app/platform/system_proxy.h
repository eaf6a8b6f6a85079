// The operating system's HTTP and HTTPS proxy of the current user: set one protocol to a
// host and port, clear both back to "no proxy", or read and write back everything that setting
// changes. Every failure is a SystemProxyError; a setter never reports success for a value that
// did not stick.
#pragma once

#include <QMap>
#include <QString>

#include <memory>
#include <stdexcept>

class SystemProxyError : public std::runtime_error {
public:
    explicit SystemProxyError(const QString& message);
    QString message() const { return QString::fromStdString(what()); }
};

// The settings a back-end changes when it sets or clears the proxy, as its own keys and values
// in text (for example "gnome/mode" = "manual"). Saved in a file and written back unchanged.
using ProxySettings = QMap<QString, QString>;

class SystemProxy {
public:
    enum class Protocol { http, https };

    virtual ~SystemProxy();

    // Points `protocol` at host:port and switches the proxy on.
    virtual void setProxy(Protocol protocol, const QString& host, int port) = 0;
    // Restores "no proxy".
    virtual void clear() = 0;
    // What the desktop holds now, for every key that setProxy or clear can change.
    virtual ProxySettings current() = 0;
    // Writes `settings` (a value of current()) back; keys it does not hold stay as they are.
    virtual void restore(const ProxySettings& settings) = 0;

    // The setter of the running platform and desktop.
    static std::unique_ptr<SystemProxy> create();
};
