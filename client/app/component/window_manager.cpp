/*
 * Carries out what pages and start-up ask of the one window: placing, showing, hiding and closing
 * it. The window comes in through attach() and is held by a pointer that turns null when it is
 * destroyed, so each use checks it first. A close request ends in one of three ways, decided by
 * the `_preventClose` and `_trayShown` flags.
 */
#include "app/component/window_manager.h"

#include "app/pages/module_container.h"

#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QScreen>
#include <QWindow>

WindowManager* WindowManager::create(QQmlEngine* engine, QJSEngine*) {
    return ModuleContainer::resolve<WindowManager>(engine);
}

void WindowManager::setPreventClose(bool value) {
    if (_preventClose == value) {
        return;
    }
    _preventClose = value;
    emit preventCloseChanged();
}

void WindowManager::setTrayShown(bool value) {
    if (_trayShown == value) {
        return;
    }
    _trayShown = value;
    emit trayShownChanged();
}

void WindowManager::attach(QWindow* window) {
    _window = window;
}

void WindowManager::placeWindow(int width, int height, int minimumWidth, int minimumHeight) {
    if (!_window) {
        return;
    }
    // Back to the normal state first, so that the size and position below apply to a normal
    // window.
    if (_window->windowStates() &
        (Qt::WindowFullScreen | Qt::WindowMaximized | Qt::WindowMinimized)) {
        _window->setWindowStates(Qt::WindowNoState);
    }
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) {
        screen = QGuiApplication::primaryScreen();
    }
    _window->setMinimumSize(QSize(minimumWidth, minimumHeight));
    _window->resize(width, height);
    if (screen) {
        const QRect area = screen->availableGeometry();
        _window->setScreen(screen);
        // For 1000 x 700 on an area of 1920 x 1080 at the origin, the centre is (959, 539) and the
        // window's corner lands at (459, 189).
        _window->setPosition(area.center() - QPoint(width / 2, height / 2));
    }
}

void WindowManager::show() {
    // Whoever shows the window (the tray, a later start, a link) ends a quiet start.
    _heldHidden = false;
    if (!_window) {
        return;
    }
    _window->show();
    _window->raise();
    _window->requestActivate();
}

void WindowManager::showAtStart() {
    if (!_heldHidden) {
        show();
    }
}

void WindowManager::releaseQuietStart(bool stayHidden) {
    if (_heldHidden && !stayHidden) {
        show();
    }
    // show() has already cleared the flag; this covers `stayHidden`, so a second call cannot bring
    // the window up.
    _heldHidden = false;
}

void WindowManager::hide() {
    if (_window) {
        _window->hide();
    }
}

void WindowManager::requestClose() {
    if (closeHides()) {
        hide();
        return;
    }
    // Reached with interception on only when no tray is shown; the program keeps running until
    // something calls quit().
    if (_preventClose) {
        emit quitConfirmationRequested();
        return;
    }
    quit();
}

void WindowManager::quit() {
    if (_window) {
        // Frees the native window, not the QWindow object itself.
        _window->destroy();
    }
    QCoreApplication::quit();
}

// Goes one way: later calls emit nothing.
void WindowManager::setShellReady() {
    if (!_shellReady) {
        _shellReady = true;
        emit shellReadyChanged();
    }
}
