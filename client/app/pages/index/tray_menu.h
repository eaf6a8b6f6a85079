// The tray's context menu as plain data, so what the tray shows is testable without a desktop
// tray: built from the two values it reflects (system proxy set, routing mode), handed whole to
// the tray facility, replaced whole on every change.
#pragma once

#include "app/enum/type_enum.h"

#include <QString>

#include <vector>

struct TrayMenuItem {
    enum class Kind { item, separator, checkbox, submenu };

    int id = 0;   // fresh for every menu built
    QString key;  // empty for the separator and the submenu entry
    Kind kind = Kind::item;
    QString label;
    bool checked = false;
    bool disabled = false;
    std::vector<TrayMenuItem> items;  // a submenu's entries

    bool operator==(const TrayMenuItem&) const = default;
};

using TrayMenu = std::vector<TrayMenuItem>;

// "显示窗口", a separator, "代理" (checked while `systemProxy`), "模式" with one checkbox per mode
// (the current one checked) and "退出". Ids continue from `nextId`, which is advanced.
TrayMenu buildTrayMenu(bool systemProxy, Mode mode, int& nextId);

// The item with `id` anywhere in `menu`, or null.
const TrayMenuItem* findTrayItem(const TrayMenu& menu, int id);
