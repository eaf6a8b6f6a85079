// Start-up: the steps run once, in this order; each later step relies on what the earlier ones
// stored in Constants.
#include "app/app_startup.h"

#include "app/app_module.h"
#include "app/bean/config_bean.h"
#include "app/component/translations.h"
#include "app/component/window_manager.h"
#include "app/pages/router.h"
#include "app/platform/autostart.h"
#include "app/platform/quit_signals.h"
#include "app/platform/single_instance.h"
#include "app/platform/url_scheme.h"
#include "app/source/global_config_manager.h"
#include "app/source/request_client.h"
#include "app/source/run_log.h"
#include "app/source/startup_settings.h"
#include "app/source/system_proxy_guard.h"
#include "app/utils/clash_custom_messages.h"
#include "app/utils/console.h"
#include "app/utils/constants.h"
#include "core_control.h"

#include <QCoreApplication>
#include <QDir>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QIcon>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSessionManager>
#include <QStandardPaths>

#include <random>
#include <stdexcept>

namespace appstartup {

namespace {

int randomControllerPort() {
    std::random_device seed;
    std::mt19937 generator(seed());
    return 10000 + std::uniform_int_distribution<int>(0, 9998)(generator);
}

QString applicationSupportDirectory() {
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    if (dir.isEmpty() || !QDir().mkpath(dir)) {
        throw std::runtime_error("no per-user application directory");
    }
    return dir;
}

}  // namespace

void nameApplication() {
    QGuiApplication::setApplicationName(QStringLiteral("orvane"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Orvane加速器"));
    QGuiApplication::setOrganizationName(QStringLiteral("Orvane"));
    QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/Orvane/assets/icon.png")));
}

void useLookAndLocale(QGuiApplication&) {
    QQuickStyle::setStyle(QStringLiteral("Material"));
    // Until start-up applies the chosen language (Translations).
    QLocale::setDefault(
        QLocale(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China));
    for (const char* family : {"Noto Sans CJK SC", "Microsoft YaHei", "PingFang SC"}) {
        if (QFontDatabase::families().contains(QString::fromLatin1(family))) {
            QFont font(QString::fromLatin1(family));
            font.setPointSize(10);
            QGuiApplication::setFont(font);
            break;
        }
    }
}

void connectInstance(SingleInstance& instance, WindowManager& window,
                     const QStringList& arguments) {
    QObject::connect(&instance, &SingleInstance::activationRequested, &window,
                     [&window] { window.show(); });
    QObject::connect(&instance, &SingleInstance::linkReceived, &window,
                     [&window](const QString& link) { window.handOverLink(link); });
    for (const QString& link : SingleInstance::linksIn(arguments)) {
        window.queueLink(link);
    }
}

Shell::Shell() : container(std::make_unique<ModuleContainer>(createAppModule())) {}

Shell::~Shell() {
    // The engine's singletons are the container's objects: the engine goes first.
    engine.reset();
    container.reset();
}

void guardSystemProxy(Shell& shell) {
    auto* guard = new SystemProxyGuard(Constants::homeDir() + QStringLiteral("/system_proxy.json"));
    shell.container->provide(guard);
    guard->recoverAtStart();
    // Every way out puts the proxy back: quit (tray, window, signals) ends in aboutToQuit.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, guard,
                     [guard] { guard->restoreOnExit(); });
    QObject::connect(qGuiApp, &QGuiApplication::commitDataRequest, guard,
                     [guard](QSessionManager&) { guard->restoreOnExit(); });
    quitsignals::install(
        guard, [] { QCoreApplication::quit(); }, [guard] { guard->restoreOnExit(); });
}

// A start from the login entry, or with "静默启动" on, keeps the window hidden: the main window
// then stays in the tray (when there is one); any other first screen shows the window.
void startQuietlyWhenAsked(Shell& shell) {
    auto* startup = shell.container->require<StartupSettings>();
    startup->refreshAutostart();
    if (!autostart::launchedAtLogin(shell.arguments) && !startup->quietStart()) {
        return;
    }
    consoleLine(autostart::launchedAtLogin(shell.arguments) ? QStringLiteral("开机自启: 静默启动")
                                                            : QStringLiteral("静默启动"));
    WindowManager* window = shell.container->require<WindowManager>();
    window->holdHiddenAtStart();
    Router* router = shell.container->require<Router>();
    QObject::connect(router, &Router::navigated, window, [router, window] {
        const QString path = router->currentPath();
        // The start-up page is no screen to open on; the main window decides by its tray.
        if (window->heldHidden() && path != QLatin1String("/") &&
            !path.startsWith(QLatin1String("/tab"))) {
            window->releaseQuietStart(false);
        }
    });
}

QCoro::Task<void> startUp(Shell& shell) {
    // Before anything shows: a system proxy that a run which did not end cleanly left pointing
    // at its port is put back (the home folder is all this needs).
    Constants::setHomeDir(applicationSupportDirectory());
    // This run's log files, before the first line worth keeping.
    shell.container->require<RunLog>()->start();
    // The chosen language before the first text is made.
    auto* translations = shell.container->require<Translations>();
    translations->apply();
    guardSystemProxy(shell);
    startQuietlyWhenAsked(shell);
    // Step 4: the "clash" links of this user open this program; the window shows now (sized,
    // centred and frameless by AppWidget) and gets its screens at step 13.
    const QString schemeError =
        urlscheme::registerClashScheme(QCoreApplication::applicationFilePath());
    if (!schemeError.isEmpty()) {
        consoleLine(QStringLiteral("注册 clash 协议失败: ") + schemeError);
    }
    shell.engine = std::make_unique<QQmlApplicationEngine>();
    translations->setEngine(shell.engine.get());
    shell.container->attachTo(*shell.engine);
    // The "Orvane" module is compiled into the program; find it there wherever it is installed.
    shell.engine->addImportPath(QStringLiteral("qrc:/"));
    shell.engine->load(QUrl(QStringLiteral("qrc:/Orvane/app/AppWidget.qml")));
    auto* window = shell.engine->rootObjects().isEmpty()
                       ? nullptr
                       : qobject_cast<QQuickWindow*>(shell.engine->rootObjects().constFirst());
    if (!window) {
        throw std::runtime_error("the window could not be created");
    }
    if (shell.windowMade) {
        shell.windowMade(*window);
    }
    // Step 5.
    RelativeTime::setLocaleMessages(QStringLiteral("zh_cn"),
                                    std::make_shared<ClashCustomMessages>());
    // Step 6.
    CoreControl::init();
    // Step 7 (the home folder) ran first, for the system proxy.
    // Step 8: the cloud configuration may fail; the defaults serve then.
    try {
        auto manager =
            std::make_unique<GlobalConfigManager>(*shell.container->require<HttpClient>());
        co_await manager->init();
        shell.container->provide(manager.release());
        consoleLine(QStringLiteral("全局配置管理器初始化成功"));
    } catch (const std::exception& e) {
        consoleLine(QStringLiteral("全局配置管理器初始化失败，将使用默认配置: ") +
                    QString::fromUtf8(e.what()));
    }
    // Step 9.
    co_await CoreControl::setHomeDir(Constants::homeDir());
    // Step 10: an existing config.yaml is never rewritten here.
    if (!Config::fileExist()) {
        Config::defaultConfig().saveFile();
    }
    // Step 11.
    const QString address =
        co_await CoreControl::startRust(QStringLiteral("127.0.0.1:%1").arg(randomControllerPort()));
    Constants::setRustAddr(address);
    // Step 12.
    co_await CoreControl::startService();
    // Step 13: the router with the root module, and the shell.
    Router* router = shell.container->require<Router>();
    router->setPageSources(pageSources());
    router->start(QStringLiteral("/"));
    shell.container->require<WindowManager>()->setShellReady();
}

}  // namespace appstartup
