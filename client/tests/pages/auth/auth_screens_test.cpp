// Screen tests of sign-in and registration (Qt Quick Test): the QML test cases in tst_*.qml next
// to this file drive the real pages through the router against a scripted account service.
#include "auth_screens_setup.h"

#include "account_service.h"
#include "app/component/overlay_service.h"
#include "app/component/window_manager.h"
#include "app/pages/router.h"
#include "app/platform/preferences.h"
#include "app/source/auth_manager.h"
#include "app/source/global_config_manager.h"
#include "app/source/request.h"
#include "app/source/request_client.h"
#include "app/utils/device_id_generator.h"
#include "run_task.h"

#include <QtQuickTest/quicktest.h>
#include <QQmlEngine>
#include <QQuickStyle>

namespace {

// Runs the real client program against a loopback account service, so the QML cases exercise the
// same stores, router and pages a user would. applicationAvailable() builds everything in
// dependency order: service, preferences, container, fetched cloud configuration, router, and last
// the singleton through which QML scripts the service. qmlEngineAvailable() attaches that one
// container to an engine, and cleanupTestCase() takes it down. The setup lives for the whole run,
// so state left in the service or the stores carries over from one test file to the next.
const QString kDeviceId =
    QStringLiteral("D3V1CE0000000000000000000000000000000000000000000000000000000000");

// The routes the two screens use, with the real account pages and stand-ins for the rest, and
// the program's binds of what the screens and the window frame reach.
std::shared_ptr<const ModuleDef> testModule(std::shared_ptr<Preferences> preferences) {
    // A route either names a page, as these do with a null module, or mounts a module and leaves
    // the name empty.
    auto page = [](const char* path, const char* name) {
        return RouteDef{QString::fromLatin1(path), QString::fromLatin1(name), nullptr, {}, {}};
    };
    auto auth = std::make_shared<ModuleDef>(
        ModuleDef{QStringLiteral("AuthModule"),
                  {},
                  {page("/login", "LoginPage"), page("/register", "RegisterPage")}});
    auto home = std::make_shared<ModuleDef>(
        ModuleDef{QStringLiteral("HomeModule"), {}, {page("/", "HomePage")}});
    // The tab route has a page of its own and a child, so HomeModule's page is nested in it, not
    // placed beside it.
    RouteDef tab = page("/tab", "IndexDesktopPage");
    tab.children = {RouteDef{QStringLiteral("/home"), {}, home, {}, {}}};
    auto index = std::make_shared<ModuleDef>(
        ModuleDef{QStringLiteral("IndexModule"), {}, {page("/", "StartPage"), tab}});
    return std::make_shared<ModuleDef>(ModuleDef{
        QStringLiteral("AppModule"),
        {singletonBind<GlobalConfigManager>([](ModuleContainer&) -> GlobalConfigManager* {
             // The configuration needs a fetch before it is usable, so a factory cannot make it.
             // Throwing exposes a require that comes before provide().
             throw std::logic_error("the test hands its cloud configuration in");
         }),
         singletonBind<Request>([](ModuleContainer& c) {
             auto* cloud = c.require<GlobalConfigManager>();
             // baseApiUrl() is read when this factory runs, so the cloud document must have been
             // fetched by then.
             auto* request = new Request(QStringLiteral("127.0.0.1:9"), QUrl(cloud->baseApiUrl()));
             request->setCloudConfig(cloud);
             return request;
         }),
         singletonBind<AuthManager>([preferences](ModuleContainer& c) {
             // The lambda holds its own share of the store, the same one that is seeded with the
             // device id.
             return new AuthManager(c.require<Request>(), preferences);
         }),
         singletonBind<WindowManager>([](ModuleContainer&) { return new WindowManager(nullptr); }),
         singletonBind<HttpClient>([](ModuleContainer&) { return new HttpClient; }),
         singletonBind<OverlayService>(
             [](ModuleContainer&) { return new OverlayService(nullptr); }),
         routerBind()},
        {RouteDef{QStringLiteral("/auth"), {}, auth, {}, {}},
         RouteDef{QStringLiteral("/"), {}, index, {}, {}}}});
}

}  // namespace

// Defined here because the header only forward-declares the types its unique_ptr members delete.
AuthScreensSetup::AuthScreensSetup() = default;
AuthScreensSetup::~AuthScreensSetup() = default;

void AuthScreensSetup::applicationAvailable() {
    // Qt Quick Controls takes its style before the first QML that imports it is loaded, and no
    // engine exists yet.
    QQuickStyle::setStyle(QStringLiteral("Material"));
    if (!_dir.isValid()) {
        qFatal("no temporary folder");
    }
    _service = std::make_unique<AccountService>();

    // No protected storage: credentials stay in memory for this run.
    _preferences =
        std::make_shared<Preferences>(_dir.filePath(QStringLiteral("preferences.ini")), nullptr);
    _preferences->setString(QString::fromLatin1(DeviceIdGenerator::storageKey), kDeviceId);
    _container = std::make_unique<ModuleContainer>(testModule(_preferences));

    // Start-up's order: the cloud configuration is fetched, then handed to the container.
    GlobalConfigManager::Options options;
    options.addresses = {{QStringLiteral("测试地址"), QUrl(_service->cloudDocumentUrl())}};
    // A cache file in the new folder starts out absent, so an earlier run cannot supply the
    // configuration.
    options.cacheFile = _dir.filePath(QStringLiteral("cloud_config_cache.json"));
    auto cloud = std::make_unique<GlobalConfigManager>(*_container->require<HttpClient>(), options);
    if (!testsupport::runTask(cloud->fetchConfig())) {
        qFatal("the cloud document was not accepted");
    }
    // Guards the tests below: their requests must go through the service's switch, or turning it
    // off would have no effect.
    if (cloud->baseApiUrl() != _service->apiBase()) {
        qFatal("the account API does not point at the test service");
    }

    // Must precede the first use of Request or AuthManager, whose factories lead to the one that
    // throws.
    _container->provide(cloud.release());
    Router* router = _container->require<Router>();
    const QUrl stub(QStringLiteral("qrc:/authtest/StubPage.qml"));
    // The keys are the page names given in testModule(), and they have to be known before start()
    // opens "/".
    router->setPageSources({
        {QStringLiteral("LoginPage"),
         QUrl(QStringLiteral("qrc:/Orvane/app/pages/auth/LoginPage.qml"))},
        {QStringLiteral("RegisterPage"),
         QUrl(QStringLiteral("qrc:/Orvane/app/pages/auth/RegisterPage.qml"))},
        {QStringLiteral("StartPage"), stub},
        {QStringLiteral("IndexDesktopPage"), stub},
        {QStringLiteral("HomePage"), stub},
    });
    router->start(QStringLiteral("/"));

    AccountService* service = _service.get();
    qmlRegisterSingletonType<AccountService>(
        "OrvaneTest", 1, 0, "AccountService", [service](QQmlEngine*, QJSEngine*) -> QObject* {
            // Without this the engine would own the singleton and delete an object that _service
            // still holds.
            QQmlEngine::setObjectOwnership(service, QQmlEngine::CppOwnership);
            return service;
        });
}

void AuthScreensSetup::qmlEngineAvailable(QQmlEngine* engine) {
    // Where the "Orvane" module's qmldir sits among the resources.
    engine->addImportPath(QStringLiteral("qrc:/"));
    _container->attachTo(*engine);
}

void AuthScreensSetup::cleanupTestCase() {
    // The program goes first, while the service it talks to still exists.
    _container.reset();
    _service.reset();
}

QUICK_TEST_MAIN_WITH_SETUP(client_auth_screens, AuthScreensSetup)
