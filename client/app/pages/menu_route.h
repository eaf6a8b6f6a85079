// The main window's menu: its entries in order, the routes they give (each entry's path served by
// its module) and the list model the side menu shows.
#pragma once

#include "app/component/keyed_list_model.h"
#include "app/pages/module_container.h"

#include <QList>
#include <QString>

#include <memory>
#include <vector>

// One entry of the side menu.
struct MenuRouteItem {
    QString title;
    QString icon;  // an icon name the side menu knows how to draw
    QString path;  // "/home", ...
    std::shared_ptr<const ModuleDef> module;
};

// The menu's entries with their modules; the root module builds it once and shares it between
// the main window's routes and the side menu's model.
class MenuRoute {
public:
    MenuRoute();

    const QList<MenuRouteItem>& items() const { return _items; }
    std::vector<RouteDef> routes() const;
    std::vector<std::shared_ptr<const ModuleDef>> moduleList() const;

private:
    QList<MenuRouteItem> _items;
};

// The side menu's entries for QML, keyed by path: roles "title", "iconName" and "path".
class MainMenu : public KeyedListModel<MenuRouteItem> {
    Q_OBJECT

public:
    explicit MainMenu(const MenuRoute& menu, QObject* parent = nullptr);
};
