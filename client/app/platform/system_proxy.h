// The operating system's HTTP and HTTPS proxy of the current user: set one protocol to a
// host and port, or clear both back to "no proxy". Every failure is a SystemProxyError; a
// setter never reports success for a value that did not stick.
#pragma once

#include <QString>

#include <memory>
#include <stdexcept>

class SystemProxyError : public std::runtime_error {
public:
    explicit SystemProxyError(const QString& message);
    QString message() const { return QString::fromStdString(what()); }
};

class SystemProxy {
public:
    enum class Protocol { http, https };

    virtual ~SystemProxy();

    // Points `protocol` at host:port and switches the proxy on.
    virtual void setProxy(Protocol protocol, const QString& host, int port) = 0;
    // Restores "no proxy".
    virtual void clear() = 0;

    // The setter of the running platform and desktop.
    static std::unique_ptr<SystemProxy> create();
};
