// Notices when the core's TUN mode stops on its own while the user has it on (another VPN or the
// user removed the device, another program removed its routing): the TUN switch goes off and a
// snack bar says why, instead of the home screen showing a connection that captures nothing.
// The core logs the reason as an error line, which triggers a check at once; while TUN is on the
// core's settings are also read every few seconds, so a missed line (a silent log level, a
// closed stream) delays the notice but never loses it.
#pragma once

#include <qcoro/qcorotask.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>

class AppConfig;
class CoreConfig;
class LogsSubscription;
class OverlayService;
class Request;

class TunWatch : public QObject {
    Q_OBJECT

public:
    // The start of the core's error line when TUN mode stops on its own.
    static constexpr const char* kStoppedPrefix = "TUN mode stopped: ";

    TunWatch(Request* request, AppConfig* app, CoreConfig* core, LogsSubscription* logs,
             OverlayService* overlay, QObject* parent = nullptr);

    void setPollInterval(std::chrono::milliseconds interval) { _poll.setInterval(interval); }

    // Reads the core's TUN state now and reacts when it went off.
    QCoro::Task<> check();

private:
    void follow();
    QString lastReason() const;

    QPointer<Request> _request;
    QPointer<AppConfig> _app;
    QPointer<CoreConfig> _core;
    QPointer<LogsSubscription> _logs;
    QPointer<OverlayService> _overlay;
    QTimer _poll;
    bool _checking = false;
};
