// The window manager seen by pages and stores: whether a close request is intercepted (the main
// window then only hides) or ends the program, and show / hide / focus of the one window.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QWindow>

#include <utility>

class QQmlEngine;
class QJSEngine;

class WindowManager : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool preventClose READ preventClose WRITE setPreventClose NOTIFY preventCloseChanged)
    // False while start-up runs: the window shows early, its screens once the router exists.
    Q_PROPERTY(bool shellReady READ shellReady NOTIFY shellReadyChanged)
    // A tray icon is shown, so a hidden window can be brought back (the tray sets this).
    Q_PROPERTY(bool trayShown READ trayShown WRITE setTrayShown NOTIFY trayShownChanged)

public:
    // One per process, bound in the root module of the module container. No default
    // constructor: Qt 6.4 would build its own QML singleton from one instead of calling create().
    explicit WindowManager(QObject* parent) : QObject(parent) {}
    // QML's WindowManager is the one bound in the engine's module container.
    static WindowManager* create(QQmlEngine* engine, QJSEngine*);

    bool preventClose() const { return _preventClose; }
    bool shellReady() const { return _shellReady; }
    void setShellReady();
    void setPreventClose(bool value);
    bool trayShown() const { return _trayShown; }
    void setTrayShown(bool value);
    // Whether a close request hides the window: intercepted, and a tray icon to come back by.
    // Without a tray a hidden window could never be reached again, so closing ends the program.
    bool closeHides() const { return _preventClose && _trayShown; }

    // The window start-up created; QML calls this once.
    Q_INVOKABLE void attach(QWindow* window);
    QWindow* window() const { return _window; }

    // Size and place the window: `size` logical pixels, centred on the screen under the pointer
    // (the primary screen when none is), never smaller than `minimum`.
    Q_INVOKABLE void placeWindow(int width, int height, int minimumWidth, int minimumHeight);

    Q_INVOKABLE void show();
    Q_INVOKABLE void hide();

    // A quiet start: the window stays hidden from the first frame until the start reaches the
    // screen it opens on (releaseQuietStart).
    void holdHiddenAtStart() { _heldHidden = true; }
    bool heldHidden() const { return _heldHidden; }
    // What the window does when it is first created: shows, unless held hidden.
    Q_INVOKABLE void showAtStart();
    // The start has reached its screen: a held window shows unless `stayHidden` (the main window
    // with a tray icon to come back by). Does nothing once the window was shown.
    void releaseQuietStart(bool stayHidden);
    // Asks to close: hides when `closeHides()`; while a close is intercepted but no tray can
    // bring the window back, asks whoever intercepts (quitConfirmationRequested); otherwise ends
    // the program.
    Q_INVOKABLE void requestClose();
    // Ends the program: the window goes, then the event loop.
    void quit();

    // Links handed over by the system before anything listened (the program's own start).
    void queueLink(const QString& link) { _pendingLinks.append(link); }
    // A link from a later start: kept until the main window takes it, and announced.
    void handOverLink(const QString& link) {
        _pendingLinks.append(link);
        emit linkReceived(link);
    }
    QStringList takePendingLinks() { return std::exchange(_pendingLinks, {}); }

signals:
    void preventCloseChanged();
    void shellReadyChanged();
    void trayShownChanged();
    // A clash:// link from a later start of the program.
    void linkReceived(const QString& link);
    // A close was requested while intercepted and no tray is shown: the main window asks the user.
    void quitConfirmationRequested();

private:
    bool _preventClose = false;
    bool _shellReady = false;
    bool _trayShown = false;
    bool _heldHidden = false;
    QPointer<QWindow> _window;
    QStringList _pendingLinks;
};
