#include "app/pages/index/tray_controller.h"

#include "app/component/system_tray.h"
#include "app/component/window_manager.h"
#include "app/source/app_config.h"
#include "app/source/core_config.h"
#include "app/source/startup_settings.h"
#include "app/utils/console.h"

#include <QCoreApplication>

TrayController::TrayController(AppConfigBase* appConfig, CoreConfigBase* coreConfig,
                               WindowManager* window, SystemTray* tray, QObject* parent)
    : QObject(parent), _appConfig(appConfig), _coreConfig(coreConfig), _window(window) {
    // The window is looked up when this runs, not now, so if it has been destroyed by then the
    // application is quit directly.
    _quit = [this] {
        if (_window) {
            _window->quit();
        } else {
            QCoreApplication::quit();
        }
    };
    setTray(tray);
}

// Each call adds connections and removes none, so a second call with the same tray would handle
// every click twice.
void TrayController::setTray(SystemTray* tray) {
    _tray = tray;
    if (_tray) {
        connect(_tray, &SystemTray::leftPressed, this, [this] {
            if (_listening) {
                showWindow();
            }
        });
        connect(_tray, &SystemTray::rightPressed, this, [this] {
            if (_listening && _tray) {
                _tray->popUpContextMenu();
            }
        });
        // The returned task is dropped; the coroutine still runs to its end.
        connect(_tray, &SystemTray::itemClicked, this, [this](int id) {
            if (_listening) {
                handleItem(id);
            }
        });
    }
}

Mode TrayController::currentMode() const {
    return _coreConfig->clash().mode.value_or(Mode::Rule);
}

QCoro::Task<> TrayController::init() {
    _listening = true;
    // init() may run again after dispose(): listening resumes, but a second set of connections
    // would rebuild the menu twice per change.
    if (!_reactionsInstalled) {
        _reactionsInstalled = true;
        connect(_appConfig, &AppConfigBase::systemProxyChanged, this,
                [this] { _menuReset(_appConfig->systemProxy(), currentMode()); });
        // The mode is one field of the core's settings: rebuild only when it really changed.
        connect(_coreConfig, &CoreConfigBase::clashChanged, this, [this] {
            if (currentMode() != _lastMode) {
                _menuReset(_appConfig->systemProxy(), currentMode());
            }
        });
    }
    if (_tray && _tray->isAvailable()) {
        _tray->setIcon(QStringLiteral(":/Orvane/assets/icon.ico"));
        _shown = true;
    }
    if (_window) {
        _window->setTrayShown(_shown);
    }
    _menuReset(_appConfig->systemProxy(), currentMode());
    co_return;
}

void TrayController::retranslate() {
    if (_shown && _tray) {
        _tray->setIcon(QStringLiteral(":/Orvane/assets/icon.ico"));
    }
    _menuReset(_appConfig->systemProxy(), currentMode());
}

void TrayController::dispose() {
    _listening = false;
}

// `_lastMode` is recorded here so that the clashChanged reaction compares with the mode the
// current menu shows. A change to another core setting, such as the log level, then causes no
// rebuild.
void TrayController::_menuReset(bool systemProxy, Mode mode) {
    _lastMode = mode;
    _menu = buildTrayMenu(systemProxy, mode, _nextId);
    if (_tray) {
        _tray->setContextMenu(_menu);
    }
}

void TrayController::showWindow() {
    if (_window) {
        _window->show();
    }
}

QCoro::Task<> TrayController::handleItem(int id) {
    const TrayMenuItem* found = findTrayItem(_menu, id);
    if (!found) {
        co_return;
    }
    // The menu may be rebuilt while this runs: keep what was clicked.
    const TrayMenuItem item = *found;
    QPointer<TrayController> self(this);
    if (item.key == QLatin1String("show_window")) {
        showWindow();
    } else if (item.key == QLatin1String("proxy")) {
        try {
            if (item.checked) {
                co_await _appConfig->closeProxy();
            } else {
                co_await _appConfig->openProxy();
            }
            if (self && _startup) {
                _startup->rememberConnection(_appConfig->systemProxy()
                                                 ? StartupSettings::Connection::systemProxy
                                                 : StartupSettings::Connection::off);
            }
        } catch (const std::exception& e) {
            // The tray has no place for messages; the menu stays as it was.
            consoleLine(QStringLiteral("托盘设置代理失败: ") + QString::fromUtf8(e.what()));
        }
    } else if (item.key == QLatin1String("exit_app")) {
        co_await _appConfig->closeProxy();
        if (self && _quit) {
            _quit();
        }
    } else if (const auto mode = fromWire<Mode>(item.key)) {
        ConfigChanges changes;
        changes.mode = *mode;
        _coreConfig->setState(changes);
    }
}
