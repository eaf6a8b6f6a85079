/*
 * Draws the notification-area icon with QSystemTrayIcon and turns a TrayMenu description into a
 * QMenu. Presses on the icon and choices in the menu both come back as signals of the tray object,
 * so callers deal with ids, not with actions. A menu is not edited in place: setContextMenu builds
 * a whole new one, gives it to the icon and then retires the one before.
 */
#include "app/component/system_tray.h"

#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

#include <memory>

// QSystemTrayIcon does not take ownership of its context menu, so the menu is owned here beside
// the icon.
struct QtSystemTray::Parts {
    QSystemTrayIcon icon;
    std::unique_ptr<QMenu> menu;
};

QtSystemTray::QtSystemTray(QObject* parent)
    : SystemTray(parent), _parts(std::make_unique<Parts>()) {
    connect(&_parts->icon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // Other reasons, such as a double or middle click, emit nothing.
                if (reason == QSystemTrayIcon::Trigger) {
                    emit leftPressed();
                } else if (reason == QSystemTrayIcon::Context) {
                    emit rightPressed();
                }
            });
}

QtSystemTray::~QtSystemTray() {
    _parts->icon.hide();
}

bool QtSystemTray::isAvailable() const {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void QtSystemTray::setIcon(const QString& resource) {
    _parts->icon.setIcon(QIcon(resource));
    _parts->icon.setToolTip(QCoreApplication::translate("TrayMenu", "Orvane加速器"));
    _parts->icon.show();
}

namespace {

void fill(QMenu& menu, const TrayMenu& items, SystemTray& tray) {
    for (const TrayMenuItem& item : items) {
        switch (item.kind) {
            case TrayMenuItem::Kind::separator:
                menu.addSeparator();
                break;
            case TrayMenuItem::Kind::submenu: {
                QMenu* sub = menu.addMenu(item.label);
                sub->setEnabled(!item.disabled);
                // Submenus get the same tray, so an item at any depth reports through the same
                // itemClicked.
                fill(*sub, item.items, tray);
                break;
            }
            case TrayMenuItem::Kind::item:
            case TrayMenuItem::Kind::checkbox: {
                QAction* action = menu.addAction(item.label);
                action->setEnabled(!item.disabled);
                if (item.kind == TrayMenuItem::Kind::checkbox) {
                    action->setCheckable(true);
                    action->setChecked(item.checked);
                }
                // The id is copied because `items` need not outlive this call, while the action
                // does.
                const int id = item.id;
                QObject::connect(action, &QAction::triggered, &tray,
                                 [&tray, id] { emit tray.itemClicked(id); });
                break;
            }
        }
    }
}

}  // namespace

void QtSystemTray::setContextMenu(const TrayMenu& menu) {
    auto next = std::make_unique<QMenu>();
    fill(*next, menu, *this);
    // The icon switches to the new menu before the old one is released, so it does not point at a
    // deleted menu.
    _parts->icon.setContextMenu(next.get());
    // The old menu may be the one whose action is running right now.
    if (_parts->menu) {
        _parts->menu.release()->deleteLater();
    }
    _parts->menu = std::move(next);
}

void QtSystemTray::popUpContextMenu() {
    // Some trays already open the menu on a right click by themselves.
    if (_parts->menu && !_parts->menu->isVisible()) {
        _parts->menu->popup(QCursor::pos());
    }
}

SystemTray* createSystemTray(QObject* parent) {
    // QMenu needs a QApplication; under a plain QGuiApplication the cast fails and the caller gets
    // null.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
        return nullptr;
    }
    return new QtSystemTray(parent);
}
