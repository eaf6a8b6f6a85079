// The home screen's state: who is signed in and their plan (name, expiry, the traffic of the
// active subscription and its warnings), whether the client is connected, the connect control's
// busy phase, and the switch between the system proxy and TUN.
#pragma once

#include "app/pages/page_state.h"

#include <qcoro/qcorotask.h>
#include <QDateTime>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>

class AppConfig;
class AuthManager;
class CoreConfig;
struct SubscribeData;

class HomePageState : public PageState {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool loggedIn READ loggedIn NOTIFY userChanged)
    Q_PROPERTY(QString email READ email NOTIFY userChanged)
    Q_PROPERTY(QString planName READ planName NOTIFY userChanged)
    Q_PROPERTY(QString expireText READ expireText NOTIFY userChanged)
    Q_PROPERTY(bool connected READ idOpen NOTIFY stateChanged)
    Q_PROPERTY(bool connecting READ connecting NOTIFY stateChanged)
    Q_PROPERTY(bool disconnecting READ disconnecting NOTIFY stateChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY stateChanged)
    Q_PROPERTY(bool tunIf READ tunIf NOTIFY stateChanged)
    Q_PROPERTY(bool hasUsage READ hasUsage NOTIFY planChanged)
    Q_PROPERTY(double usage READ usage NOTIFY planChanged)
    Q_PROPERTY(QString usageText READ usageText NOTIFY planChanged)
    Q_PROPERTY(QString warningText READ warningText NOTIFY planChanged)

public:
    // The plan shows a warning when it ends within this many days or uses more than this share.
    static constexpr int kExpiryWarningDays = 3;
    static constexpr double kUsageWarning = 0.9;

    explicit HomePageState(QObject* parent = nullptr);

    bool loggedIn() const;
    QString email() const;
    QString planName() const;  // "未知" without subscription data or plan
    QString expireText() const { return _formatExpireTime(); }
    // Connected: the core's TUN while TUN is chosen, the system proxy otherwise.
    bool idOpen() const;
    bool connecting() const { return _connecting; }
    bool disconnecting() const { return _disconnecting; }
    QString statusText() const;
    bool tunIf() const;
    bool hasUsage() const;
    double usage() const;       // used / total of the active subscription, 0 without
    QString usageText() const;  // "已用 X / 共 Y", empty without
    QString warningText() const;

    // The expiry of the plan as "yyyy-MM-dd" in local time, "未知" without one.
    QString _formatExpireTime() const;
    static QString formatExpireTime(const SubscribeData* data);

    // The connect control: connects or disconnects after the busy second. A click while busy is
    // ignored.
    Q_INVOKABLE void click();
    // The TUN switch: stores the choice; the connection changes at the next click.
    Q_INVOKABLE void changeTun(bool value);

    // Seams for tests.
    void setBusyDelay(std::chrono::milliseconds delay) { _busyDelay = delay; }
    void setClock(std::function<QDateTime()> now) { _now = std::move(now); }
    // The running click, for tests to await.
    QCoro::Task<> runClick();

signals:
    void userChanged();
    void stateChanged();
    void planChanged();

protected:
    void attached() override;

private:
    void setFlags(bool connecting, bool disconnecting);
    // The expiry of the plan: the account's, else the active subscription's.
    std::optional<QDateTime> planExpiry() const;

    QPointer<AppConfig> _appConfig;
    QPointer<CoreConfig> _coreConfig;
    QPointer<AuthManager> _auth;
    bool _connecting = false;
    bool _disconnecting = false;
    std::chrono::milliseconds _busyDelay{1000};
    std::function<QDateTime()> _now = [] { return QDateTime::currentDateTime(); };
};
