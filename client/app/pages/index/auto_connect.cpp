/*
 * Restores the connection the last run ended with and reports the outcome on the console, adding a
 * snack bar on failure. The kind of connection is taken once from the start-up settings and then
 * steers the whole coroutine: TUN through the core's settings store, or the system proxy through
 * the app's. Failures of either branch meet at one place after the try block.
 */
#include "app/pages/index/auto_connect.h"

#include "app/component/overlay_service.h"
#include "app/exceptions/error_text.h"
#include "app/source/app_config.h"
#include "app/source/core_config.h"
#include "app/source/startup_settings.h"
#include "app/utils/console.h"

AutoConnect::AutoConnect(AppConfig* appConfig, CoreConfig* coreConfig, StartupSettings* startup,
                         OverlayService* overlay, QObject* parent)
    : QObject(parent),
      _appConfig(appConfig),
      _coreConfig(coreConfig),
      _startup(startup),
      _overlay(overlay) {}

QCoro::Task<> AutoConnect::run() {
    if (!_startup || !_appConfig || !_coreConfig) {
        co_return;
    }
    // Taking the value uses it up, so the null checks above come first: a run that cannot act
    // leaves it untaken.
    const StartupSettings::Connection last = _startup->takeConnectionToRestore();
    if (last == StartupSettings::Connection::off) {
        co_return;
    }
    // The object may be deleted while the coroutine is suspended, so members are touched again
    // only after this pointer has been checked.
    QPointer<AutoConnect> self(this);
    std::exception_ptr failure;
    try {
        if (last == StartupSettings::Connection::tun) {
            // The core may have started with TUN on already (its settings file keeps it).
            _appConfig->setTunIf(true);
            if (!_coreConfig->tunEnable()) {
                auto opening = _coreConfig->openTun();
                co_await std::move(opening);
            }
        } else {
            _appConfig->setTunIf(false);
            // A proxy that is already set is left alone and still counts as success below.
            if (!_appConfig->systemProxy()) {
                auto opening = _appConfig->openProxy();
                co_await std::move(opening);
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    if (failure) {
        // As after a refused click on the home screen: TUN that cannot start is not chosen.
        if (last == StartupSettings::Connection::tun && _appConfig) {
            // The choice was set to true before the core was asked, so a refused start has to take
            // it back.
            _appConfig->setTunIf(false);
        }
        const QString why = errorMessage(failure, tr("未知异常"));
        consoleLine(QStringLiteral("启动时自动连接失败: ") + why);
        if (_overlay) {
            _overlay->showSnackBar(tr("自动连接失败: ") + why);
        }
        co_return;
    }
    consoleLine(last == StartupSettings::Connection::tun
                    ? QStringLiteral("启动时自动连接: 已开启TUN模式")
                    : QStringLiteral("启动时自动连接: 已设置系统代理"));
}
