// "导出诊断信息": one zip file for support with what explains a fault and nothing that must
// stay private: the program's and the core's log lines of this run and the previous one,
// versions, the system, the settings files, the core's /configs, the proxy and group counts,
// and the TUN and system-proxy state. Every text in it goes through SecretMask, with the
// account's and the subscriptions' secrets named to it; each entry and the whole are bounded.
#pragma once

#include <qcoro/qcorotask.h>
#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class AppConfigBase;
class AuthManager;
class CoreConfigBase;
class Preferences;
class Request;
class RunLog;
class SecretMask;
class StartupSettings;
class SystemProxyGuard;

class DiagnosticsBundle : public QObject {
    Q_OBJECT

public:
    // An entry longer than this keeps its end (logs) or its start (anything else).
    static constexpr qint64 kEntryLimit = 2 * 1024 * 1024;
    // Log files stop being added once the entries reach this much in all.
    static constexpr qint64 kTotalLimit = 16 * 1024 * 1024;

    struct Sources {
        QString homeDir;
        Request* request = nullptr;
        AppConfigBase* appConfig = nullptr;
        CoreConfigBase* coreConfig = nullptr;
        AuthManager* auth = nullptr;
        RunLog* runLog = nullptr;
        SystemProxyGuard* systemProxy = nullptr;
        StartupSettings* startup = nullptr;
        std::shared_ptr<Preferences> preferences;
    };

    explicit DiagnosticsBundle(Sources sources, QObject* parent = nullptr);

    // "orvane-diagnostics-20240501-083000.zip"
    static QString suggestedFileName(const QDateTime& time);

    // Collects everything and writes the zip to `path`. Returns an error text, empty on
    // success; a part that cannot be read is noted in the bundle, not a failure.
    QCoro::Task<QString> write(QString path);

private:
    SecretMask secretMask() const;
    QCoro::Task<QByteArray> summary(const SecretMask& mask);

    Sources _sources;
    QPointer<Request> _request;
};
