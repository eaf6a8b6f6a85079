// The application-wide overlay: snack bars, the busy overlay that blocks input, and requests
// for dialogs and bottom sheets. C++ (stores, page states) asks; OverlayHost.qml draws.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>

class QQmlEngine;
class QJSEngine;

// A modal dialog: a title, an optional message, an optional text field and a row of buttons.
struct DialogSpec {
    QString title;
    QString text;           // message under the title; empty for none
    bool hasField = false;  // one text field, labelled and pre-filled
    QString fieldLabel;
    QString fieldText;
    QStringList buttons;      // left to right; the last one is emphasised
    int confirmButton = -1;   // this button does nothing while the field is empty
    bool dismissible = true;  // a click outside or Escape closes it (button -1)

    QVariantMap toVariant() const;
    static DialogSpec fromVariant(const QVariantMap& map);
};

// How a dialog closed: the index of the pressed button (-1 when dismissed) and the field's text.
struct DialogResult {
    int button = -1;
    QString text;
};

class OverlayService : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QString lastSnackText READ lastSnackText NOTIFY snackBarRequested)

public:
    static constexpr int kSnackBarMs = 4000;

    // One per process, bound in the root module of the module container. No default
    // constructor: Qt 6.4 would build its own QML singleton from one instead of calling create().
    explicit OverlayService(QObject* parent) : QObject(parent) {}
    // QML's OverlayService is the one bound in the engine's module container.
    static OverlayService* create(QQmlEngine* engine, QJSEngine*);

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

    // Shows a dialog above everything; `onClosed` runs once when it closes.
    int openDialog(const DialogSpec& spec, std::function<void(DialogResult)> onClosed = {});
    // The same, awaited.
    QCoro::Task<DialogResult> showDialog(DialogSpec spec);
    // For QML callers: the dialog of `spec` (the keys of DialogSpec); the outcome arrives as
    // dialogClosed with the returned id.
    Q_INVOKABLE int requestDialog(const QVariantMap& spec) {
        return openDialog(DialogSpec::fromVariant(spec));
    }
    // Closes an open dialog as if it was dismissed.
    void closeDialog(int id);
    int openDialogCount() const { return static_cast<int>(_dialogs.size()); }

    // A modal bottom sheet `height` pixels high showing `component` (a QML Component); one at a
    // time, a new one replaces the open one.
    Q_INVOKABLE void openSheet(QObject* component, int height);
    Q_INVOKABLE void closeSheet();

    bool busy() const { return _busyCount > 0; }
    QString lastSnackText() const { return _lastSnackText; }

    // Called by OverlayHost.qml.
    Q_INVOKABLE void triggerSnackBarAction(int id);
    Q_INVOKABLE void snackBarClosed(int id);
    Q_INVOKABLE void dialogFinished(int id, int button, const QString& text);

signals:
    void dialogRequested(int id, const QVariantMap& spec);
    void dialogCloseRequested(int id);
    void dialogClosed(int id, int button, const QString& text);
    void sheetRequested(QObject* component, int height);
    void sheetCloseRequested();
    void snackBarRequested(int id, const QString& text, const QString& actionText, int durationMs);
    void busyChanged();

private:
    void changeBusy(int delta);

    int _busyCount = 0;
    int _nextId = 1;
    QString _lastSnackText;
    QHash<int, std::function<void()>> _actions;
    QHash<int, std::function<void(DialogResult)>> _dialogs;
    QSet<int> _busyTokens;
};
