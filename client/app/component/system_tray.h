// The desktop's notification-area icon with its context menu. TrayController talks to this
// interface; the program uses the Qt tray icon, tests a recording one.
#pragma once

#include "app/pages/index/tray_menu.h"

#include <QObject>

class SystemTray : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // Whether the desktop has a notification area at all (a bare X server has none).
    virtual bool isAvailable() const = 0;
    // Shows the icon of `resource` (a Qt resource path).
    virtual void setIcon(const QString& resource) = 0;
    // Replaces the whole context menu.
    virtual void setContextMenu(const TrayMenu& menu) = 0;
    virtual void popUpContextMenu() = 0;

signals:
    void leftPressed();
    void rightPressed();
    // The menu item `id` of the current menu was chosen.
    void itemClicked(int id);
};

// QSystemTrayIcon with a QMenu. Needs a QApplication; create it only when one runs.
class QtSystemTray : public SystemTray {
    Q_OBJECT

public:
    explicit QtSystemTray(QObject* parent = nullptr);
    ~QtSystemTray() override;

    bool isAvailable() const override;
    void setIcon(const QString& resource) override;
    void setContextMenu(const TrayMenu& menu) override;
    void popUpContextMenu() override;

private:
    struct Parts;
    std::unique_ptr<Parts> _parts;
};

// Creates the Qt tray when the process runs a QApplication, else null (no tray).
SystemTray* createSystemTray(QObject* parent = nullptr);
