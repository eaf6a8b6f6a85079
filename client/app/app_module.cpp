#include "app/app_module.h"

#include "app/source/app_config.h"
#include "app/source/auth_manager.h"
#include "app/source/core_config.h"
#include "app/source/global_config_manager.h"
#include "app/source/logs_subscription.h"
#include "app/source/request.h"

namespace {

std::shared_ptr<const ModuleDef> authModule() {
    return std::make_shared<ModuleDef>(ModuleDef{
        QStringLiteral("AuthModule"),
        {},
        {RouteDef{QStringLiteral("/login"), QStringLiteral("LoginPage"), nullptr, {}, {}},
         RouteDef{QStringLiteral("/register"), QStringLiteral("RegisterPage"), nullptr, {}, {}}}});
}

// The main window is built anew for every signed-in user: its key names the user.
QString mainWindowKey(Router& router) {
    const AuthManager* auth = router.get<AuthManager>();
    const QString email = auth ? auth->loginEmail() : QString();
    return QStringLiteral("index_") + (email.isEmpty() ? QStringLiteral("default_user") : email);
}

std::shared_ptr<const ModuleDef> indexModule() {
    RouteDef init{
        QStringLiteral("/"),
        QStringLiteral("InitPage"),
        nullptr,
        {RouteDef{QStringLiteral("/error"), QStringLiteral("ErrorScreen"), nullptr, {}, {}}},
        {}};
    RouteDef tab{QStringLiteral("/tab"), QStringLiteral("IndexDesktopPage"), nullptr,
                 MenuRoute::menu().routes(), mainWindowKey};
    return std::make_shared<ModuleDef>(ModuleDef{QStringLiteral("IndexModule"), {}, {init, tab}});
}

}  // namespace

std::shared_ptr<const ModuleDef> createAppModule() {
    std::vector<Bind> binds{
        singletonBind<Request>([](Router&) { return new Request; }),
        singletonBind<LogsSubscription>(
            [](Router& r) { return new LogsSubscription(r.get<CoreConfig>(), r.get<Request>()); }),
        singletonBind<AppConfig>(
            [](Router& r) { return new AppConfig(r.get<Request>(), r.get<CoreConfig>()); }),
        singletonBind<CoreConfig>([](Router& r) { return new CoreConfig(r.get<Request>()); }),
        singletonBind<AuthManager>([](Router& r) { return new AuthManager(r.get<Request>()); }),
        // The instance start-up initialised, or a fresh one serving the defaults when start-up
        // could not initialise it.
        singletonBind<GlobalConfigManager>([](Router&) {
            return globalConfigManager ? globalConfigManager.data() : new GlobalConfigManager;
        }),
    };
    return std::make_shared<ModuleDef>(
        ModuleDef{QStringLiteral("AppModule"),
                  std::move(binds),
                  {RouteDef{QStringLiteral("/auth"), {}, authModule(), {}, {}},
                   RouteDef{QStringLiteral("/"), {}, indexModule(), {}, {}}}});
}

QHash<QString, QUrl> pageSources() {
    const QString base = QStringLiteral("qrc:/Orvane/app/pages/");
    const QHash<QString, QString> files{
        {QStringLiteral("LoginPage"), QStringLiteral("auth/LoginPage.qml")},
        {QStringLiteral("RegisterPage"), QStringLiteral("auth/RegisterPage.qml")},
        {QStringLiteral("InitPage"), QStringLiteral("index/InitPage.qml")},
        {QStringLiteral("ErrorScreen"), QStringLiteral("index/ErrorScreen.qml")},
        {QStringLiteral("IndexDesktopPage"), QStringLiteral("index/IndexDesktopPage.qml")},
        {QStringLiteral("HomePage"), QStringLiteral("home/HomePage.qml")},
        {QStringLiteral("ProxysPage"), QStringLiteral("proxys/ProxysPage.qml")},
        {QStringLiteral("LogsPage"), QStringLiteral("logs/LogsPage.qml")},
        {QStringLiteral("ConnectionsPage"), QStringLiteral("connections/ConnectionsPage.qml")},
        {QStringLiteral("ProfilesPage"), QStringLiteral("profiles/ProfilesPage.qml")},
        {QStringLiteral("SettingsPage"), QStringLiteral("settings/SettingsPage.qml")},
    };
    QHash<QString, QUrl> sources;
    for (auto it = files.begin(); it != files.end(); ++it) {
        sources.insert(it.key(), QUrl(base + it.value()));
    }
    return sources;
}
