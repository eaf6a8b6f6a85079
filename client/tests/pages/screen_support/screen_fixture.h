// What the profiles and settings screen tests run against: the real core (loaded once per
// process, its home directory shared by the tests of that process), the local development
// service on a free port, and a window showing one screen through the program's router with
// the overlay on top.
#pragma once

#include "dev_service.h"
#include "test_container.h"

#include <QHash>
#include <QImage>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <chrono>
#include <memory>

namespace screentest {

// The core library, loaded, its controller and service started, the first time it is asked for.
struct RunningCore {
    QString home;
    QString address;  // host:port of its controller
};
const RunningCore& runningCore();

// Removes the profiles, lumora.json and Country.mmdb the previous test left in the core's home.
void resetHome();
// A program's options over the running core, after resetHome().
testsupport::TestContainer::Options onRunningCore();

// orvane-devservice on a free port with its data in a temporary folder, as configured.
class LocalService {
public:
    LocalService();
    LocalService(const LocalService&) = delete;
    LocalService& operator=(const LocalService&) = delete;

    QString base() const { return _service.base(); }  // "http://127.0.0.1:port"
    QString errors() { return _startError + _service.errors(); }

    // Registers `email` and returns the subscription address the service gives that account.
    QString subscriptionFor(const QString& email);

private:
    testsupport::DevService _service;
    QString _startError;
};

// Catches the addresses the program would open in the browser (http and https) while it lives.
class OpenedUrls : public QObject {
    Q_OBJECT

public:
    OpenedUrls();
    ~OpenedUrls() override;
    const QList<QUrl>& urls() const { return _urls; }

public slots:
    void open(const QUrl& url) { _urls.append(url); }

private:
    QList<QUrl> _urls;
};

// What a window at rest may still draw in 3 s (a late glyph or texture upload); a window that
// animates draws a frame every vsync.
constexpr int kFramesAtRest = 5;

// One screen in a window of its own, over a module container of the test's own.
class Screen : public QObject {
    Q_OBJECT

public:
    explicit Screen(testsupport::TestContainer::Options options);
    ~Screen() override;

    testsupport::TestContainer& program() { return _program; }
    template <typename T>
    T* get() {
        return _program.get<T>();
    }

    // Shows `page` (a router page name, "ConnectionsPage") from `source` instead of the stand-in
    // or nothing the screen tests use by default; the program's own page when `source` is empty.
    void usePage(const QString& page, const QUrl& source = {});

    // Navigates to `path` in a window of `width` x `height` and waits for the item `pageName`.
    bool open(const QString& path, const QString& pageName, int width = 900, int height = 650);
    void resize(int width, int height);
    QQuickWindow* window() const { return _window; }

    // The first object named `name` anywhere in the window, popups included; null when none.
    QObject* find(const QString& name) const;
    template <typename T>
    T* find(const QString& name) const {
        return qobject_cast<T*>(find(name));
    }
    // Every visible item named `name`.
    QList<QQuickItem*> findVisible(const QString& name) const;

    // A press as a user makes it: a mouse click in the middle of the item.
    void click(QQuickItem* item);
    // A button's press (for buttons inside popups, whose transitions are not awaited).
    static void press(QObject* button);

    // The snack bars asked for since open(), in order, with their ids.
    const QStringList& snacks() const { return _snacks; }
    void clearSnacks();
    bool waitForSnack(const QString& text, int timeoutMs = 10000);
    // Presses the action of the latest snack bar.
    void pressSnackAction();
    // The latest snack bar goes away unpressed, as after its time.
    void closeSnack();

    // Waits for a dialog, fills its field with `text` (when given) and presses `button`.
    // Returns the dialog's title, or an empty text when none opened. A dialog whose button
    // cannot be pressed (the confirmation of an empty field) stays open for the next call.
    QString answerDialog(int button, const std::optional<QString>& text = std::nullopt,
                         QString* message = nullptr);

    // The frames the window draws while the event loop runs for `period` (counted on the render
    // thread as they are swapped).
    int framesDrawnIn(std::chrono::milliseconds period);

    // Saves a picture of the window to the screenshot folder; returns its path.
    QString screenshot(const QString& fileName);

private:
    testsupport::TestContainer _program;
    QHash<QString, QUrl> _pages;
    QQmlEngine _engine;
    QPointer<QQuickWindow> _window;
    QStringList _snacks;
    QList<int> _snackIds;
    QList<QPair<int, QVariantMap>> _dialogs;
};

}  // namespace screentest
