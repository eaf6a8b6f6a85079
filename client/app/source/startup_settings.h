// How the program starts: at login or not (the platform's login entry), quietly into the tray or
// with its window, and whether it connects again as it was connected when the last run ended.
// The two switches and the last connection are preferences; the login entry is its own truth.
#pragma once

#include <QObject>
#include <QString>

#include <memory>

class Preferences;

class StartupSettings : public QObject {
    Q_OBJECT

public:
    // How the user left the connection: what the next start restores when asked to.
    enum class Connection { off, systemProxy, tun };

    static constexpr char kQuietStartKey[] = "quiet_start";
    static constexpr char kAutoConnectKey[] = "auto_connect";
    static constexpr char kLastConnectionKey[] = "last_connection";

    // `executable`: what the login entry starts (the program's full path).
    StartupSettings(std::shared_ptr<Preferences> preferences, QString executable,
                    QObject* parent = nullptr);

    // "开机自启": the login entry exists.
    bool autostart() const;
    // Writes or removes the login entry; an error text (empty on success) when it could not.
    QString setAutostart(bool on);
    // At each start: an entry that names another program path (the program moved) is rewritten.
    void refreshAutostart();

    // "静默启动", off unless switched on.
    bool quietStart() const;
    void setQuietStart(bool on);
    // "启动时自动连接", off unless switched on.
    bool autoConnect() const;
    void setAutoConnect(bool on);

    Connection lastConnection() const;
    // Called when the user connects or disconnects (not when quitting takes the proxy down).
    void rememberConnection(Connection connection);

    // What this start should restore: the last connection when the switch is on, once per
    // process (a second sign-in in the same run restores nothing).
    Connection takeConnectionToRestore();

signals:
    void changed();

private:
    bool flag(const char* key) const;
    void setFlag(const char* key, bool on);

    std::shared_ptr<Preferences> _preferences;
    QString _executable;
    bool _restoreTaken = false;
};
