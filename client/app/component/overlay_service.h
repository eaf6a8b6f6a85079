// The application-wide overlay: snack bars, the busy overlay that blocks input, and requests
// for dialogs and bottom sheets. C++ (stores, page states) asks; OverlayHost.qml draws.
#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>

class QQmlEngine;
class QJSEngine;

class OverlayService : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QString lastSnackText READ lastSnackText NOTIFY snackBarRequested)

public:
    static constexpr int kSnackBarMs = 4000;

    static OverlayService& instance();
    static OverlayService* create(QQmlEngine*, QJSEngine*);

    // Shows `text` for `durationMs`; `onAction` runs when the action `actionText` is pressed.
    void showSnackBar(const QString& text, const QString& actionText = {},
                      std::function<void()> onAction = {}, int durationMs = kSnackBarMs);
    Q_INVOKABLE void snackBar(const QString& text) { showSnackBar(text); }

    // The busy overlay of `Loading.builder()`: shown while at least one holder is alive.
    class BusyGuard {
    public:
        BusyGuard() = default;
        explicit BusyGuard(OverlayService* service);
        BusyGuard(BusyGuard&& other) noexcept;
        BusyGuard& operator=(BusyGuard&& other) noexcept;
        BusyGuard(const BusyGuard&) = delete;
        BusyGuard& operator=(const BusyGuard&) = delete;
        ~BusyGuard();
        void release();

    private:
        OverlayService* _service = nullptr;
    };
    [[nodiscard]] BusyGuard showBusy() { return BusyGuard(this); }
    Q_INVOKABLE int beginBusy();
    Q_INVOKABLE void endBusy(int token);

    bool busy() const { return _busyCount > 0; }
    QString lastSnackText() const { return _lastSnackText; }

    // Called by OverlayHost.qml.
    Q_INVOKABLE void triggerSnackBarAction(int id);
    Q_INVOKABLE void snackBarClosed(int id);

signals:
    void snackBarRequested(int id, const QString& text, const QString& actionText, int durationMs);
    void busyChanged();

private:
    explicit OverlayService(QObject* parent = nullptr) : QObject(parent) {}
    void changeBusy(int delta);

    int _busyCount = 0;
    int _nextId = 1;
    QString _lastSnackText;
    QHash<int, std::function<void()>> _actions;
};
