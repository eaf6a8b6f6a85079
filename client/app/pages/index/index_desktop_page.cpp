/*
 * Runs the signed-in main window: keeps the page index and the router's path in step, and carries
 * out the opening work after the first frame. attached() must come first, because it creates the
 * import, update and auto-connect helpers that the later coroutines use. It then connects the
 * window and router signals, sets up the tray and schedules afterFirstFrame(). Links wait in the
 * window manager until that opening work has begun, and each is then handled by its own coroutine.
 */
#include "app/pages/index/index_desktop_page.h"

#include "app/component/overlay_service.h"
#include "app/component/url_launcher.h"
#include "app/component/window_manager.h"
#include "app/pages/index/auto_connect.h"
#include "app/pages/index/subscription_import.h"
#include "app/pages/index/tray_controller.h"
#include "app/pages/index/update_check.h"
#include "app/pages/menu_route.h"
#include "app/pages/router.h"
#include "app/source/app_config.h"
#include "app/source/auth_manager.h"
#include "app/source/core_config.h"
#include "app/source/global_config_manager.h"
#include "app/source/request.h"
#include "app/source/startup_settings.h"
#include "app/utils/console.h"

#include <QGuiApplication>
#include <QQuickWindow>
#include <QTimer>

IndexDesktopPageState::IndexDesktopPageState(QObject* parent) : PageState(parent) {}

// The tray controller comes from the program's modules and is not created here, so it may be gone
// already; the guarded pointer covers that.
IndexDesktopPageState::~IndexDesktopPageState() {
    if (_tray) {
        _tray->dispose();
    }
}

// Returns 0 until the menu module can be reached, which is why attached() emits pageCountChanged.
int IndexDesktopPageState::pageCount() const {
    const MainMenu* menu = get<MainMenu>();
    return menu ? menu->rowCount() : 0;
}

QString IndexDesktopPageState::pathOf(int index) const {
    const MainMenu* menu = get<MainMenu>();
    if (!menu || index < 0 || index >= menu->rowCount()) {
        return {};
    }
    return menu->rows().at(index).path;
}

// The early return ends the loop between page and router: jumpToPage() sets the index and
// navigates, the navigation calls followRoute(), and that arrives here with the same index.
void IndexDesktopPageState::setCurrentIndex(int index) {
    if (_currentIndex == index) {
        return;
    }
    _currentIndex = index;
    emit currentIndexChanged();
}

// An index outside the menu gives an empty path and changes nothing. For index 0 with the path
// "/home" the router is sent to "/tab/home/", which followRoute() maps back to 0.
void IndexDesktopPageState::jumpToPage(int index) {
    const QString path = pathOf(index);
    if (path.isEmpty()) {
        return;
    }
    setCurrentIndex(index);
    if (Router* r = router()) {
        r->navigate(QStringLiteral("/tab") + path + QStringLiteral("/"));
    }
}

// A navigation from anywhere else (a screen, a test) moves the page view along.
void IndexDesktopPageState::followRoute() {
    const Router* r = router();
    const MainMenu* menu = get<MainMenu>();
    if (!r || !menu) {
        return;
    }
    const QString path = r->currentPath();
    for (int i = 0; i < menu->rowCount(); ++i) {
        const QString prefix = QStringLiteral("/tab") + menu->rows().at(i).path;
        // The slash is part of the comparison so that one menu path cannot match another that
        // merely begins with the same letters: "/tab/home/" belongs to "/home", "/tab/homework"
        // does not. A path that matches no row leaves the index as it is.
        if (path == prefix || path.startsWith(prefix + QLatin1Char('/'))) {
            setCurrentIndex(i);
            return;
        }
    }
}

void IndexDesktopPageState::appListener(bool active) {
    consoleLine(active ? QStringLiteral("应用前台") : QStringLiteral("应用后台"));
}

void IndexDesktopPageState::attached() {
    auto* app = get<AppConfig>();
    auto* request = get<Request>();
    auto* auth = get<AuthManager>();
    auto* overlayService = overlay();
    _import = new SubscriptionImport(app, request, auth, overlayService, this);
    _update = new UpdateCheck(get<GlobalConfigManager>(), overlayService, get<UrlLauncher>(), this);
    _autoConnect =
        new AutoConnect(app, get<CoreConfig>(), get<StartupSettings>(), overlayService, this);
    _tray = get<TrayController>();
    emit pageCountChanged();

    WindowManager* window = get<WindowManager>();
    // Window events, links and the application's state.
    if (window) {
        connect(window, &WindowManager::linkReceived, this, [this] { takeLinks(); });
        connect(window, &WindowManager::quitConfirmationRequested, this, [this] { confirmQuit(); });
        if (QWindow* w = window->window()) {
            connect(w, &QWindow::activeChanged, this, [this, w] { appListener(w->isActive()); });
        }
    }
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) { appListener(state == Qt::ApplicationInactive); });
    if (Router* r = router()) {
        connect(r, &Router::navigated, this, &IndexDesktopPageState::followRoute);
        followRoute();
    }
    // Closing hides the window from now on (while a tray icon can bring it back).
    if (window) {
        window->setPreventClose(true);
    }
    // The tray is set up before the quiet start is released, because that call needs to know
    // whether an icon is really shown.
    if (_tray) {
        _tray->init();
    }
    // A quiet start keeps the window in the tray, when there is a tray to come back by.
    if (window) {
        window->releaseQuietStart(_tray && _tray->isShown());
    }
    // 100 ms after the first frame of this page.
    auto start = [self = QPointer<IndexDesktopPageState>(this)] {
        // The page is the timer's context object, so deleting it within the 100 ms cancels the
        // call.
        QTimer::singleShot(100, self, [self] {
            if (self) {
                self->afterFirstFrame();
            }
        });
    };
    auto* quickWindow = window ? qobject_cast<QQuickWindow*>(window->window()) : nullptr;
    // A window that is not exposed, such as one kept in the tray, may not swap a frame for a long
    // time, so in that case the delay starts at once instead of waiting for one.
    if (quickWindow && quickWindow->isExposed()) {
        // The handle is shared with the lambda so that it can disconnect itself on the first
        // frame; otherwise every later frame would start another timer.
        auto connection = std::make_shared<QMetaObject::Connection>();
        *connection = connect(quickWindow, &QQuickWindow::frameSwapped, this, [connection, start] {
            QObject::disconnect(*connection);
            start();
        });
        // Requests a frame, since an idle scene may have nothing to draw and the signal would not
        // come.
        quickWindow->update();
    } else {
        start();
    }
}

QCoro::Task<> IndexDesktopPageState::afterFirstFrame() {
    if (_openingStarted) {
        co_return;
    }
    // Set before the first suspension, so a second call returns at once even while the first is
    // still waiting.
    _openingStarted = true;
    jumpToPage(0);
    QPointer<IndexDesktopPageState> self(this);
    AuthManager* auth = get<AuthManager>();
    if (auth && auth->isLoggedIn()) {
        // The import reads the subscription data held by the sign-in module, so the refresh has to
        // finish before it starts.
        co_await auth->fetchSubscribeInfo();
        if (!self) {
            co_return;
        }
        // Both run side by side; the update notice may show over the import's busy overlay.
        auto import = _import->_autoAddSubscribeIfAvailable();
        // A QCoro task starts running when it is called, so both are under way before either is
        // awaited.
        auto update = _update->_checkForUpdate();
        co_await std::move(import);
        if (!self) {
            co_return;
        }
        // Over the imported subscription, which the core now carries.
        co_await _autoConnect->run();
        co_await std::move(update);
        if (!self) {
            co_return;
        }
    }
    // Links that came with the program's start or while signed out wait until now.
    takeLinks();
    emit opened();
}

void IndexDesktopPageState::takeLinks() {
    if (!_openingStarted) {
        // Links stay in the window manager's pending list until the opening has begun. From then
        // on a new link is taken as soon as it is signalled, and the call at the end of
        // afterFirstFrame() collects the ones that came earlier.
        return;
    }
    if (WindowManager* window = get<WindowManager>()) {
        for (const QString& link : window->takePendingLinks()) {
            // The task is not awaited, so the loop goes on to the next link while this one waits
            // for the user's answer.
            onProtocolUrlReceived(link);
        }
    }
}

QCoro::Task<> IndexDesktopPageState::onProtocolUrlReceived(QString link) {
    if (!SubscriptionImport::parseInstallLink(link)) {
        co_return;  // another kind of link: not ours to handle
    }
    // The confirmation must be seen, also when the window sat in the tray.
    if (WindowManager* window = get<WindowManager>()) {
        window->show();
    }
    QPointer<IndexDesktopPageState> self(this);
    const bool added = co_await _import->importLink(link);
    // A declined or failed import returns false and leaves the current page in view; importLink()
    // has already told the user about a failure.
    if (self && added) {
        jumpToPage(kProfilesPage);
    }
}

QCoro::Task<> IndexDesktopPageState::confirmQuit() {
    OverlayService* service = overlay();
    if (!service) {
        co_return;
    }
    QPointer<IndexDesktopPageState> self(this);
    DialogSpec spec;
    spec.title = tr("退出程序");
    spec.text = QStringLiteral(
        "当前桌面没有系统托盘，关闭窗口后将无法从托盘恢复。\n是否退出 Orvane加速器？");
    spec.buttons = {tr("取消"), tr("退出")};
    const DialogResult answer = co_await service->showDialog(spec);
    // The answer is an index into the button list above: 0 is cancel, 1 is quit. Any value other
    // than 1 keeps the program running.
    if (!self || answer.button != 1) {
        co_return;
    }
    if (auto* app = get<AppConfig>()) {
        // Closing the proxy is awaited, so it has finished before the program quits.
        co_await app->closeProxy();
    }
    if (self) {
        if (WindowManager* window = get<WindowManager>()) {
            window->quit();
        }
    }
}
