#include "app/pages/router.h"

#include <QVariantMap>

namespace {

std::shared_ptr<const ModuleDef> pageModule(const QString& name, const QString& page,
                                            std::vector<Bind> binds = {}) {
    return std::make_shared<ModuleDef>(
        ModuleDef{name, std::move(binds), {RouteDef{QStringLiteral("/"), page, nullptr, {}, {}}}});
}

}  // namespace

MenuRoute::MenuRoute()
    : _items{
          {QStringLiteral("首页"), QStringLiteral("house"), QStringLiteral("/home"),
           pageModule(QStringLiteral("HomeModule"), QStringLiteral("HomePage"))},
          {QStringLiteral("代理"), QStringLiteral("cloud"), QStringLiteral("/proxys"),
           pageModule(QStringLiteral("ProxysModule"), QStringLiteral("ProxysPage"))},
          {QStringLiteral("日志"), QStringLiteral("list"), QStringLiteral("/logs"),
           pageModule(QStringLiteral("LogsModule"), QStringLiteral("LogsPage"))},
          {QStringLiteral("连接"), QStringLiteral("link"), QStringLiteral("/connections"),
           pageModule(QStringLiteral("ConnectionsModule"), QStringLiteral("ConnectionsPage"))},
          {QStringLiteral("订阅"), QStringLiteral("code"), QStringLiteral("/profiles"),
           pageModule(QStringLiteral("ProfilesModule"), QStringLiteral("ProfilesPage"))},
          {QStringLiteral("设置"), QStringLiteral("settings"), QStringLiteral("/settings"),
           pageModule(QStringLiteral("SettingsModule"), QStringLiteral("SettingsPage"))},
      } {}

const MenuRoute& MenuRoute::menu() {
    static const MenuRoute menu;
    return menu;
}

std::vector<RouteDef> MenuRoute::routes() const {
    std::vector<RouteDef> routes;
    for (const MenuRouteItem& item : _items) {
        routes.push_back(RouteDef{item.path, {}, item.module, {}, {}});
    }
    return routes;
}

std::vector<std::shared_ptr<const ModuleDef>> MenuRoute::moduleList() const {
    std::vector<std::shared_ptr<const ModuleDef>> modules;
    for (const MenuRouteItem& item : _items) {
        modules.push_back(item.module);
    }
    return modules;
}

QVariantList MainMenu::items() const {
    QVariantList items;
    for (const MenuRouteItem& item : MenuRoute::menu().items()) {
        items.append(QVariantMap{{QStringLiteral("title"), item.title},
                                 {QStringLiteral("icon"), item.icon},
                                 {QStringLiteral("path"), item.path}});
    }
    return items;
}
