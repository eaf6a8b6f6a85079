#include "app/pages/index/tray_menu.h"

#include <QCoreApplication>

TrayMenu buildTrayMenu(bool systemProxy, Mode mode, int& nextId) {
    using Kind = TrayMenuItem::Kind;
    auto make = [&nextId](QString key, Kind kind, QString label, bool checked = false,
                          bool disabled = false) {
        TrayMenuItem item;
        item.id = nextId++;
        item.key = std::move(key);
        item.kind = kind;
        item.label = std::move(label);
        item.checked = checked;
        item.disabled = disabled;
        return item;
    };
    TrayMenu menu;
    menu.push_back(make(QStringLiteral("show_window"), Kind::item,
                        QCoreApplication::translate("TrayMenu", "显示窗口")));
    menu.push_back(make({}, Kind::separator, {}, false, true));
    menu.push_back(make(QStringLiteral("proxy"), Kind::checkbox,
                        QCoreApplication::translate("TrayMenu", "代理"), systemProxy));
    TrayMenuItem modes = make({}, Kind::submenu, QCoreApplication::translate("TrayMenu", "模式"));
    for (const Mode m : valueConstants<Mode>()) {
        const QString wire = toWire(m);
        modes.items.push_back(make(wire, Kind::checkbox, wire, m == mode));
    }
    menu.push_back(std::move(modes));
    menu.push_back(make(QStringLiteral("exit_app"), Kind::item,
                        QCoreApplication::translate("TrayMenu", "退出")));
    return menu;
}

// Searches depth first; the pointer refers into `menu` and dies with it.
const TrayMenuItem* findTrayItem(const TrayMenu& menu, int id) {
    for (const TrayMenuItem& item : menu) {
        if (item.id == id) {
            return &item;
        }
        if (const TrayMenuItem* inner = findTrayItem(item.items, id)) {
            return inner;
        }
    }
    return nullptr;
}
