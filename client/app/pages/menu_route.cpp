#include "app/pages/menu_route.h"

#include "app/component/overlay_service.h"
#include "app/pages/profiles/profiles_controller.h"
#include "app/pages/proxys/proxys_controller.h"
#include "app/source/app_config.h"
#include "app/source/core_config.h"
#include "app/source/request.h"

namespace {

// The page sits at the module's own "/", so its full path comes from the entry that mounts the
// module: "/home" plus "/" shows HomePage. A module without binds is passed over in lookups, which
// then go on to the modules further out.
std::shared_ptr<const ModuleDef> pageModule(const QString& name, const QString& page,
                                            std::vector<Bind> binds = {}) {
    return std::make_shared<ModuleDef>(
        ModuleDef{name, std::move(binds), {RouteDef{QStringLiteral("/"), page, nullptr, {}, {}}}});
}

}  // namespace

MenuRoute::MenuRoute()
    : _items{
          {QT_TRANSLATE_NOOP("MainMenu", "首页"), QStringLiteral("house"), QStringLiteral("/home"),
           pageModule(QStringLiteral("HomeModule"), QStringLiteral("HomePage"))},
          {QT_TRANSLATE_NOOP("MainMenu", "代理"), QStringLiteral("cloud"),
           QStringLiteral("/proxys"),
           pageModule(QStringLiteral("ProxysModule"), QStringLiteral("ProxysPage"),
                      {singletonBind<ProxysModel>(
                           [](ModuleContainer&) { return new ProxysModel(nullptr); }),
                       factoryBind<ProxysController>([](ModuleContainer& c) {
                           return new ProxysController(c.require<Request>(), c.require<AppConfig>(),
                                                       c.require<CoreConfig>(),
                                                       c.require<ProxysModel>());
                       })})},
          {QT_TRANSLATE_NOOP("MainMenu", "日志"), QStringLiteral("list"), QStringLiteral("/logs"),
           pageModule(QStringLiteral("LogsModule"), QStringLiteral("LogsPage"))},
          {QT_TRANSLATE_NOOP("MainMenu", "连接"), QStringLiteral("link"),
           QStringLiteral("/connections"),
           pageModule(QStringLiteral("ConnectionsModule"), QStringLiteral("ConnectionsPage"))},
          {QT_TRANSLATE_NOOP("MainMenu", "订阅"), QStringLiteral("code"),
           QStringLiteral("/profiles"),
           pageModule(QStringLiteral("ProfilesModule"), QStringLiteral("ProfilesPage"),
                      {factoryBind<ProfileController>([](ModuleContainer& c) {
                          auto* controller =
                              new ProfileController(c.require<Request>(), c.require<AppConfig>());
                          OverlayService* overlay = c.require<OverlayService>();
                          controller->setSnackBar(
                              [overlay](const QString& text) { overlay->showSnackBar(text); });
                          return controller;
                      })})},
          {QT_TRANSLATE_NOOP("MainMenu", "设置"), QStringLiteral("settings"),
           QStringLiteral("/settings"),
           pageModule(QStringLiteral("SettingsModule"), QStringLiteral("SettingsPage"))},
      } {}

std::vector<RouteDef> MenuRoute::routes() const {
    std::vector<RouteDef> routes;
    for (const MenuRouteItem& item : _items) {
        // An empty page with a module set makes this a module route. The module pointer is shared,
        // not rebuilt, because the container tells modules apart by address.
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

MainMenu::MainMenu(const MenuRoute& menu, QObject* parent)
    : KeyedListModel<MenuRouteItem>(
          {{"title", [](const MenuRouteItem& item) { return QVariant(item.title); }},
           {"iconName", [](const MenuRouteItem& item) { return QVariant(item.icon); }},
           {"path", [](const MenuRouteItem& item) { return QVariant(item.path); }}},
          [](const MenuRouteItem& item) { return item.path; }, parent) {
    // One fill is enough, because the entries are fixed once MenuRoute is constructed. The path is
    // the row key, so entries need distinct paths.
    sync(menu.items());
}
