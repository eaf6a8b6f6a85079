// CoreConfig: the core's current settings (a Config record) as an observable store. Every
// change is merged into config.yaml and patched into the core, at most once per second.
#pragma once

#include "app/bean/config_bean.h"

#include <qcoro/qcorotask.h>
#include <QObject>
#include <QTimer>
#include <QVariantMap>

#include <chrono>

class Request;

class CoreConfigBase : public QObject {
    Q_OBJECT

public:
    explicit CoreConfigBase(Request* request, QObject* parent = nullptr);
    ~CoreConfigBase() override;

    // "CoreConfigBase.clash": initially the mixed port 7890 and nothing else.
    const Config& clash() const { return _clash; }
    // "CoreConfigBase.tunEnable": clash.tun.enable, false when either is absent.
    bool tunEnable() const;
    // "CoreConfigBase.mixedPort": clash.mixedPort, 0 when absent.
    qint64 mixedPort() const;

    // Installs the reaction that saves and patches every change (once).
    void init();
    // Reloads clash from the core; an empty reply leaves it unchanged.
    QCoro::Task<> asyncConfig();
    // Assigns clash.copyWith(changes) as one change.
    void setState(const ConfigChanges& changes);
    QCoro::Task<> openTun();
    QCoro::Task<> closeTun();

    // The reaction's delay; 1000 ms unless a test needs another.
    void setReactionDelay(std::chrono::milliseconds delay) { _timer.setInterval(delay); }
    // Where the reaction saves (config.yaml in the home directory unless set).
    void setConfigPath(const QString& path) { _configPath = path; }

signals:
    void clashChanged();

private:
    void assign(Config config);
    void runReaction();
    QCoro::Task<> setTun(bool enable);

    Request* _request;
    Config _clash = Config::defaultConfig();
    quint64 _generation = 0;  // one per assignment: the reaction's notion of "a new record"
    quint64 _lastRunGeneration = 0;
    bool _reactionInstalled = false;
    QTimer _timer;
    QString _configPath;
};

// The observation layer for screens: properties that follow clash, and the actions.
class CoreConfig : public CoreConfigBase {
    Q_OBJECT
    Q_PROPERTY(bool tunEnable READ tunEnable NOTIFY clashChanged)
    Q_PROPERTY(qint64 mixedPort READ mixedPort NOTIFY clashChanged)
    Q_PROPERTY(QVariant redirPort READ redirPort NOTIFY clashChanged)
    Q_PROPERTY(QVariant tproxyPort READ tproxyPort NOTIFY clashChanged)
    Q_PROPERTY(QVariant allowLan READ allowLan NOTIFY clashChanged)
    Q_PROPERTY(QString mode READ mode NOTIFY clashChanged)
    Q_PROPERTY(QString logLevel READ logLevel NOTIFY clashChanged)
    Q_PROPERTY(QVariant ipv6 READ ipv6 NOTIFY clashChanged)

public:
    using CoreConfigBase::CoreConfigBase;

    QVariant redirPort() const;
    QVariant tproxyPort() const;
    QVariant allowLan() const;
    // Wire values ("Rule", "info"); empty when absent.
    QString mode() const;
    QString logLevel() const;
    QVariant ipv6() const;

    // setState from QML: keys mixedPort, redirPort, tproxyPort, allowLan, mode, logLevel, ipv6
    // (mode and logLevel as wire values). Unknown keys or values are ignored with a warning.
    Q_INVOKABLE void setStateFrom(const QVariantMap& changes);
};
