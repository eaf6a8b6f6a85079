// The tray icon's behaviour: a context menu that always reflects whether the system proxy is set
// and which routing mode the core uses, and the actions behind it (show the window, set or clear
// the system proxy, switch the mode, quit). The menu is rebuilt whole whenever either value
// changes; clicks are handled only between init() and dispose().
#pragma once

#include "app/pages/index/tray_menu.h"
#include "app/source/startup_settings.h"

#include <qcoro/qcorotask.h>
#include <QObject>
#include <QPointer>

#include <functional>

class AppConfigBase;
class CoreConfigBase;
class SystemTray;
class WindowManager;

class TrayController : public QObject {
    Q_OBJECT

public:
    // `tray` may be null (no tray facility in this process): the menu is still kept.
    TrayController(AppConfigBase* appConfig, CoreConfigBase* coreConfig, WindowManager* window,
                   SystemTray* tray, QObject* parent = nullptr);

    // The icon to drive (set once, before init()).
    void setTray(SystemTray* tray);
    // Where a proxy switched from the menu is remembered for the next start (may stay unset).
    void setStartupSettings(StartupSettings* startup) { _startup = startup; }

    // Registers for tray events, installs the two reactions (once), shows the icon and the menu.
    QCoro::Task<> init();
    // Stops handling tray events; the icon and the reactions stay.
    void dispose();

    // Builds the menu from the two values and hands it to the tray.
    void _menuReset(bool systemProxy, Mode mode);
    // The language shown changed: the menu and the icon's tip are made again.
    void retranslate();

    const TrayMenu& menu() const { return _menu; }
    bool isListening() const { return _listening; }
    // Whether a tray icon is on screen (so a hidden window can come back).
    bool isShown() const { return _shown; }

    // A menu item was chosen (what the tray's click does).
    QCoro::Task<> handleItem(int id);
    // Runs when "退出" has cleared the system proxy: ends the program (tests replace it).
    void setQuit(std::function<void()> quit) { _quit = std::move(quit); }

private:
    Mode currentMode() const;
    void showWindow();

    AppConfigBase* _appConfig;
    CoreConfigBase* _coreConfig;
    QPointer<WindowManager> _window;
    QPointer<SystemTray> _tray;
    QPointer<StartupSettings> _startup;
    TrayMenu _menu;
    Mode _lastMode = Mode::Rule;
    int _nextId = 1;
    bool _listening = false;
    bool _reactionsInstalled = false;
    bool _shown = false;
    std::function<void()> _quit;
};
