// Linux desktops: GNOME's org.gnome.system.proxy through GSettings (also read by most other
// desktops and by many programs), and KDE's kioslaverc when a KDE session is running.
#pragma once

#include "app/platform/system_proxy.h"

#include <QStringList>

// GSettings with the back-end that GLib picks (GSETTINGS_BACKEND chooses another). Every write
// is synced and read back: the dconf back-end without a session bus accepts writes silently
// and keeps nothing.
class GnomeSystemProxy : public SystemProxy {
public:
    void setProxy(Protocol protocol, const QString& host, int port) override;
    void clear() override;
    // "gnome/mode", "gnome/http-host", "gnome/http-port", "gnome/https-host", "gnome/https-port".
    ProxySettings current() override;
    void restore(const ProxySettings& settings) override;

    // Whether the org.gnome.system.proxy schema is installed.
    static bool available();
};

// KDE's proxy settings, written with kwriteconfig (5 or 6) and read back with kreadconfig.
class KdeSystemProxy : public SystemProxy {
public:
    void setProxy(Protocol protocol, const QString& host, int port) override;
    void clear() override;
    // "kde/ProxyType", "kde/httpProxy", "kde/httpsProxy".
    ProxySettings current() override;
    void restore(const ProxySettings& settings) override;

    static bool sessionRunning();

private:
    void write(const QString& key, const QString& value);
    QString read(const QString& key);
};

// GNOME's settings always, KDE's too when KDE is running.
class LinuxSystemProxy : public SystemProxy {
public:
    LinuxSystemProxy();
    void setProxy(Protocol protocol, const QString& host, int port) override;
    void clear() override;
    ProxySettings current() override;
    void restore(const ProxySettings& settings) override;

private:
    std::unique_ptr<SystemProxy> _gnome;
    std::unique_ptr<SystemProxy> _kde;
};
