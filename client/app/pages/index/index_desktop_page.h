// The state of the signed-in main window ("/tab"): which of the six menu pages is shown, what
// happens when the window opens (tray, the user's subscription, the update notice), closing to
// the tray, and "clash" links handed over by the system.
#pragma once

#include "app/pages/index/tray_controller.h"
#include "app/pages/page_state.h"

#include <qcoro/qcorotask.h>
#include <QPointer>
#include <QString>

class AutoConnect;
class SubscriptionImport;
class UpdateCheck;

class IndexDesktopPageState : public PageState {
    Q_OBJECT
    QML_ELEMENT
    // The page controller: the page the page view shows, in menu order ("/home" is 0).
    Q_PROPERTY(int currentIndex READ currentIndex NOTIFY currentIndexChanged)
    // Known once the state is attached to the program's modules.
    Q_PROPERTY(int pageCount READ pageCount NOTIFY pageCountChanged)

public:
    explicit IndexDesktopPageState(QObject* parent = nullptr);
    ~IndexDesktopPageState() override;

    static constexpr int kProfilesPage = 4;

    int currentIndex() const { return _currentIndex; }
    int pageCount() const;
    // The menu path of page `index` ("/home", ...), empty when out of range.
    QString pathOf(int index) const;

    // Moves the page view to `index` at once and shows that page's screen.
    Q_INVOKABLE void jumpToPage(int index);

    // What runs 100 ms after the first frame: page 0, and for a signed-in user the subscription
    // refresh followed by the automatic import (then the connection of the last run, when the
    // user asked for it) and the update check. Runs once per page.
    QCoro::Task<> afterFirstFrame();
    void appListener(bool active);

    // Handles one "clash" link: asks, imports, then shows the profiles page.
    QCoro::Task<> onProtocolUrlReceived(QString link);
    // Asked when closing would lose the window (no tray): quit after the user agrees.
    QCoro::Task<> confirmQuit();

    SubscriptionImport* subscriptionImport() const { return _import; }
    UpdateCheck* updateCheck() const { return _update; }
    TrayController* tray() const { return _tray; }

signals:
    void currentIndexChanged();
    void pageCountChanged();
    // The opening work of afterFirstFrame has finished (tests wait for it).
    void opened();

protected:
    void attached() override;

private:
    void setCurrentIndex(int index);
    void followRoute();
    void takeLinks();

    int _currentIndex = 0;
    bool _openingStarted = false;
    QPointer<TrayController> _tray;
    SubscriptionImport* _import = nullptr;
    UpdateCheck* _update = nullptr;
    AutoConnect* _autoConnect = nullptr;
};
