/*
 * Declares how the program's long-lived objects are made and which page answers each route. Every
 * bind pairs a type with a factory, and a factory fetches what it needs through require(), so the
 * dependencies, not the order of the list, decide what is created first. AppEnvironment sits at
 * the bottom of these chains and supplies the home folder, the controller address and the
 * preferences. Start-up therefore has to set the home folder before the first lookup that reaches
 * it, and has to store the core's address before anything reaches Request. The page names in the
 * routes are resolved through pageSources(), which start-up hands to the router.
 */
#include "app/app_module.h"

#include "app/component/appearance.h"
#include "app/component/overlay_service.h"
#include "app/component/system_tray.h"
#include "app/component/translations.h"
#include "app/component/url_launcher.h"
#include "app/component/window_manager.h"
#include "app/pages/home/tun_watch.h"
#include "app/pages/index/tray_controller.h"
#include "app/pages/menu_route.h"
#include "app/pages/profiles/profile_updater.h"
#include "app/pages/router.h"
#include "app/pages/settings/mmdb_download.h"
#include "app/platform/preferences.h"
#include "app/platform/system_theme.h"
#include "app/source/app_config.h"
#include "app/source/auth_manager.h"
#include "app/source/core_config.h"
#include "app/source/diagnostics_bundle.h"
#include "app/source/global_config_manager.h"
#include "app/source/logs_subscription.h"
#include "app/source/request.h"
#include "app/source/request_client.h"
#include "app/source/run_log.h"
#include "app/source/startup_settings.h"
#include "app/source/system_proxy_guard.h"
#include "app/utils/constants.h"

#include <QCoreApplication>
#include <QLocale>

AppEnvironment::AppEnvironment(QString homeDir, QString controllerAddress,
                               std::shared_ptr<Preferences> preferences, QObject* parent)
    : QObject(parent),
      _homeDir(std::move(homeDir)),
      _controllerAddress(std::move(controllerAddress)),
      _preferences(std::move(preferences)) {}

// The home folder is copied at this moment, so a later Constants::setHomeDir() does not reach an
// environment that already exists. The address is left empty on purpose, because the core has not
// reported one yet when start-up makes its first lookups.
AppEnvironment* AppEnvironment::fromConstants() {
    return new AppEnvironment(Constants::homeDir(), QString(), Preferences::createDefault());
}

const QString& AppEnvironment::controllerAddress() const {
    // Only a non-empty address is kept. While Constants still has none, the next call asks again;
    // once one is stored, or was given to the constructor, later changes in Constants are not
    // seen.
    if (_controllerAddress.isEmpty()) {
        _controllerAddress = Constants::rustAddr();
    }
    return _controllerAddress;
}

namespace {

// Brings no objects of its own, only two routes. AuthManager is bound in the root module because
// Request's other users and the main window's key need it beyond the sign-in pages.
std::shared_ptr<const ModuleDef> authModule() {
    return std::make_shared<ModuleDef>(ModuleDef{
        QStringLiteral("AuthModule"),
        {},
        {RouteDef{QStringLiteral("/login"), QStringLiteral("LoginPage"), nullptr, {}, {}},
         RouteDef{QStringLiteral("/register"), QStringLiteral("RegisterPage"), nullptr, {}, {}}}});
}

// The main window is built anew for every signed-in user: its key names the user.
QString mainWindowKey(ModuleContainer& container) {
    // Uses get() and tests the result, so a missing AuthManager is tolerated. No manager and an
    // empty e-mail both give "index_default_user".
    const AuthManager* auth = container.get<AuthManager>();
    const QString email = auth ? auth->loginEmail() : QString();
    return QStringLiteral("index_") + (email.isEmpty() ? QStringLiteral("default_user") : email);
}

std::shared_ptr<const ModuleDef> indexModule(const MenuRoute& menu) {
    // The error screen is a child of the start-up page, not a sibling, so it belongs to the "/"
    // route.
    RouteDef init{
        QStringLiteral("/"),
        QStringLiteral("InitPage"),
        nullptr,
        {RouteDef{QStringLiteral("/error"), QStringLiteral("ErrorScreen"), nullptr, {}, {}}},
        {}};
    // The key function is passed, not called: nobody may be signed in while the tree is being
    // described. The path matters outside this function too, since startQuietlyWhenAsked() treats
    // "/" and paths starting with "/tab" as screens that do not end a quiet start. With another
    // path here, arriving at the main window would call releaseQuietStart(false).
    RouteDef tab{QStringLiteral("/tab"), QStringLiteral("IndexDesktopPage"), nullptr, menu.routes(),
                 mainWindowKey};
    // The tray lives as long as this module: from start-up until sign-out.
    std::vector<Bind> binds{singletonBind<TrayController>([](ModuleContainer& c) {
        // Requiring AppConfig and CoreConfig also brings Request into being, so this module's tray
        // can only be made once the core's address is known.
        auto* tray = new TrayController(c.require<AppConfig>(), c.require<CoreConfig>(),
                                        c.require<WindowManager>(), nullptr);
        // Without a system tray the pointer is null and the controller carries on with no icon
        // set.
        if (SystemTray* icon = createSystemTray(tray)) {
            tray->setTray(icon);
        }
        // Translations belongs to the root module and outlives this controller. Naming the tray as
        // the receiver makes Qt drop the connection when the tray is destroyed at sign-out, so a
        // later language change does not call a dead object.
        tray->setStartupSettings(c.require<StartupSettings>());
        QObject::connect(c.require<Translations>(), &Translations::changed, tray,
                         &TrayController::retranslate);
        return tray;
    })};
    return std::make_shared<ModuleDef>(
        ModuleDef{QStringLiteral("IndexModule"), std::move(binds), {init, tab}});
}

}  // namespace

std::shared_ptr<const ModuleDef> createAppModule() {
    // One menu for the main window's routes and the side menu's entries.
    auto menu = std::make_shared<const MenuRoute>();
    // The factories run later, when the container first needs an object, so they may capture only
    // what stays valid after this function returns. The MainMenu factory holds the menu's shared
    // pointer by value for that reason; a reference to the local variable would dangle.
    std::vector<Bind> binds{
        singletonBind<AppEnvironment>(
            [](ModuleContainer&) { return AppEnvironment::fromConstants(); }),
        singletonBind<WindowManager>([](ModuleContainer&) { return new WindowManager(nullptr); }),
        // The process's one HTTP client: the cloud configuration needs it before the core's
        // controller (and with it Request) exists.
        singletonBind<HttpClient>([](ModuleContainer&) { return new HttpClient; }),
        singletonBind<OverlayService>([](ModuleContainer&) { return new OverlayService(nullptr); }),
        singletonBind<UrlLauncher>([](ModuleContainer&) { return new UrlLauncher; }),
        // Start-up hands in the instance it initialised; when it could not, a fresh one serves
        // the defaults and the account API keeps the built-in address.
        singletonBind<GlobalConfigManager>([](ModuleContainer& c) {
            // This instance is handed out without init() having been called, so initialized()
            // tells Request to fall back. A Request looked up before start-up has provided its own
            // manager would create this one and settle its account address from it.
            GlobalConfigManager::Options options;
            options.cacheFile =
                c.require<AppEnvironment>()->homeDir() + QStringLiteral("/cloud_config_cache.json");
            return new GlobalConfigManager(*c.require<HttpClient>(), options);
        }),
        routerBind(),
        singletonBind<MainMenu>([menu](ModuleContainer&) { return new MainMenu(*menu); }),
        singletonBind<Request>([](ModuleContainer& c) {
            // Both addresses are chosen once, as Request is built. The first lookup must come
            // after start-up has provided the cloud configuration (step 8) and stored the address
            // returned by startRust() (step 11).
            auto* cloud = c.require<GlobalConfigManager>();
            auto* request = new Request(
                *c.require<HttpClient>(), c.require<AppEnvironment>()->controllerAddress(),
                QUrl(cloud->initialized() ? cloud->baseApiUrl() : Constants::apiBaseUrl()));
            // A store start-up could not initialise does not name the account API.
            if (cloud->initialized()) {
                request->setCloudConfig(cloud);
            }
            return request;
        }),
        singletonBind<LogsSubscription>([](ModuleContainer& c) {
            // CoreConfig itself requires Request, so either order of evaluating these two
            // arguments ends with the same single Request.
            auto* logs = new LogsSubscription(c.require<CoreConfig>(), c.require<Request>());
            // The link is made here and not in RunLog's factory: start-up looks RunLog up early,
            // and requiring LogsSubscription there would pull in CoreConfig and Request before the
            // core has an address.
            c.require<RunLog>()->followCore(logs);
            return logs;
        }),
        // The log files of this run and the last; start-up starts them before anything prints.
        singletonBind<RunLog>(
            [](ModuleContainer& c) { return new RunLog(c.require<AppEnvironment>()->homeDir()); }),
        singletonBind<DiagnosticsBundle>([](ModuleContainer& c) {
            // Looking the bundle up creates whichever of these stores do not exist yet, Request
            // included, so it is bound by the same start-up order as Request.
            DiagnosticsBundle::Sources sources;
            sources.homeDir = c.require<AppEnvironment>()->homeDir();
            sources.request = c.require<Request>();
            sources.appConfig = c.require<AppConfig>();
            sources.coreConfig = c.require<CoreConfig>();
            sources.auth = c.require<AuthManager>();
            sources.runLog = c.require<RunLog>();
            sources.systemProxy = c.require<SystemProxyGuard>();
            sources.startup = c.require<StartupSettings>();
            sources.preferences = c.require<AppEnvironment>()->preferences();
            return new DiagnosticsBundle(std::move(sources));
        }),
        singletonBind<AppConfig>([](ModuleContainer& c) {
            auto* app = new AppConfig(c.require<Request>(), c.require<CoreConfig>(),
                                      c.require<SystemProxyGuard>());
            // Both paths are set before the object is returned, so whoever requires AppConfig gets
            // it with its files already in place.
            const QString home = c.require<AppEnvironment>()->homeDir();
            app->setProfilesDir(home + QStringLiteral("/profiles"));
            app->setSettingsPath(home + QStringLiteral("/lumora.json"));
            return app;
        }),
        // Needs only the home folder: start-up restores a proxy left behind before anything else.
        singletonBind<SystemProxyGuard>([](ModuleContainer& c) {
            // guardSystemProxy() provides its own instance with this same path, and this factory
            // serves a container that was given none. Keep the two file names equal, or a proxy
            // recorded under one name will not be found under the other.
            return new SystemProxyGuard(c.require<AppEnvironment>()->homeDir() +
                                        QStringLiteral("/system_proxy.json"));
        }),
        singletonBind<CoreConfig>([](ModuleContainer& c) {
            // Request cannot require CoreConfig in its own factory, since the two would then wait
            // for each other. The port is passed in afterwards as a function instead: each call
            // reads the current mixed port, and the QPointer turns null once CoreConfig is
            // destroyed, which yields 0.
            auto* request = c.require<Request>();
            auto* core = new CoreConfig(request);
            // The same config.yaml in the home folder that start-up writes with the default
            // settings when none exists.
            core->setConfigPath(c.require<AppEnvironment>()->homeDir() +
                                QStringLiteral("/config.yaml"));
            // A subscription the direct way cannot reach is tried once more through the core.
            request->setCoreProxyPort(
                [core = QPointer<CoreConfig>(core)] { return core ? core->mixedPort() : 0; });
            return core;
        }),
        singletonBind<AuthManager>([](ModuleContainer& c) {
            return new AuthManager(c.require<Request>(),
                                   c.require<AppEnvironment>()->preferences());
        }),
        // Scheduled subscription updates run whatever screen is shown.
        singletonBind<ProfileUpdater>([](ModuleContainer& c) {
            // The schedule begins with the first lookup, because start() is part of the factory.
            // Until something requires ProfileUpdater, no update is scheduled by it.
            auto* updater = new ProfileUpdater(c.require<Request>(), c.require<AppConfig>(),
                                               c.require<OverlayService>(),
                                               c.require<AppEnvironment>()->preferences());
            updater->start();
            return updater;
        }),
        // Watches the core's TUN mode whatever screen is shown, once the home screen started it.
        singletonBind<TunWatch>([](ModuleContainer& c) {
            return new TunWatch(c.require<Request>(), c.require<AppConfig>(),
                                c.require<CoreConfig>(), c.require<LogsSubscription>(),
                                c.require<OverlayService>());
        }),
        singletonBind<Appearance>([](ModuleContainer& c) {
            // The system theme is passed as a function, not a value, so it can be asked again;
            // watch() calls refreshSystem() when the system's theme changes.
            auto* appearance = new Appearance(c.require<AppEnvironment>()->preferences(),
                                              [] { return systemtheme::prefersDark(); });
            systemtheme::watch(appearance, [appearance] { appearance->refreshSystem(); });
            return appearance;
        }),
        singletonBind<Translations>([](ModuleContainer& c) {
            // QLocale::system() is needed here: useLookAndLocale() has set the default locale to
            // Chinese, so a plain QLocale() would report that and not the user's own languages.
            return new Translations(c.require<AppEnvironment>()->preferences(),
                                    QLocale::system().uiLanguages());
        }),
        singletonBind<StartupSettings>([](ModuleContainer& c) {
            // The program's path is only available once the application object exists, so this
            // must not be looked up before main has made it.
            return new StartupSettings(c.require<AppEnvironment>()->preferences(),
                                       QCoreApplication::applicationFilePath());
        }),
        singletonBind<MmdbDownload>([](ModuleContainer& c) {
            return new MmdbDownload(c.require<Request>(), c.require<AppConfig>(),
                                    c.require<OverlayService>(),
                                    c.require<AppEnvironment>()->homeDir());
        }),
    };
    // These two entries name no page and mount a module instead. Both modules are built right
    // here, unlike the bound objects, which wait for their first lookup.
    return std::make_shared<ModuleDef>(
        ModuleDef{QStringLiteral("AppModule"),
                  std::move(binds),
                  {RouteDef{QStringLiteral("/auth"), {}, authModule(), {}, {}},
                   RouteDef{QStringLiteral("/"), {}, indexModule(*menu), {}, {}}}});
}
// The keys must match the page names used in the RouteDefs letter for letter; a new page needs an
// entry here as well as a route.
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
        // The two parts are simply joined, so the base has to end in a slash: "LoginPage" maps to
        // the base followed by "auth/LoginPage.qml".
        sources.insert(it.key(), QUrl(base + it.value()));
    }
    return sources;
}
