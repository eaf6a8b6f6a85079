// "启动时自动连接": once the main window has opened (and imported the user's subscription), the
// connection the user left on at the end of the last run is made again: the system proxy, or
// the core's TUN mode.
#pragma once

#include <qcoro/qcorotask.h>
#include <QObject>
#include <QPointer>

class AppConfig;
class CoreConfig;
class OverlayService;
class StartupSettings;

class AutoConnect : public QObject {
    Q_OBJECT

public:
    AutoConnect(AppConfig* appConfig, CoreConfig* coreConfig, StartupSettings* startup,
                OverlayService* overlay, QObject* parent = nullptr);

    // Restores the last connection when the switch is on, once per process. A failure is shown
    // ("自动连接失败: " and why) and printed; nothing else changes.
    QCoro::Task<> run();

private:
    QPointer<AppConfig> _appConfig;
    QPointer<CoreConfig> _coreConfig;
    QPointer<StartupSettings> _startup;
    QPointer<OverlayService> _overlay;
};
