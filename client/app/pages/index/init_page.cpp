/*
 * Connects the start-up flow to the program's real stores. StoreInitSteps forwards the steps to
 * stores, the core control, the router and the overlay, and InitPageState::attached() hands it to
 * an InitFlow that it starts from the event loop. The page keeps no progress of its own: it passes
 * on the flow's signals, and its getters read the flow.
 */
#include "app/pages/index/init_page.h"

#include "app/app_module.h"
#include "app/component/overlay_service.h"
#include "app/pages/router.h"
#include "app/source/app_config.h"
#include "app/source/auth_manager.h"
#include "app/source/core_config.h"
#include "app/source/logs_subscription.h"
#include "app/source/request.h"
#include "core_control.h"

#include <QTimer>

namespace {

// The checks' steps on the real stores, looked up from the root module.
class StoreInitSteps : public InitSteps {
public:
    // Everything is looked up here at once, before the first step runs. The pointers are borrowed,
    // so the container's objects must outlive this one.
    explicit StoreInitSteps(ModuleContainer& container)
        : _request(container.require<Request>()),
          _core(container.require<CoreConfig>()),
          _app(container.require<AppConfig>()),
          _logs(container.require<LogsSubscription>()),
          _auth(container.require<AuthManager>()),
          _environment(container.require<AppEnvironment>()),
          _router(container.require<Router>()),
          _overlay(container.require<OverlayService>()) {}

    QCoro::Task<int> hello() override {
        const auto response = co_await _request->hello();
        co_return response.statusCode;
    }
    QCoro::Task<void> initCoreConfig() override {
        // init() is a plain call. The co_return makes the function a coroutine, so an exception
        // from init() is kept in the task and appears at the caller's co_await.
        _core->init();
        co_return;
    }
    QCoro::Task<void> initAppConfig() override { co_await _app->init(); }
    QString homeDir() override { return _environment->homeDir(); }
    QCoro::Task<bool> verifyMmdb(QString path) override {
        // The task is a named local for the same reason as in InitFlow::firstPhase(): no
        // temporaries inside the co_await expression.
        auto verify = CoreControl::verifyMMDB(path);
        co_return co_await std::move(verify);
    }
    // Read at the time of the call and not in the constructor, so it reflects what initAppConfig()
    // has loaded.
    QString mmdbUrl() override { return _app->lumora().mmdbUrl; }
    QCoro::Task<void> downloadFile(QString path, QString url, Progress progress) override {
        auto download = _request->downFile(path, url, progress);
        co_await std::move(download);
    }
    QCoro::Task<void> asyncCoreConfig() override { co_await _core->asyncConfig(); }
    bool tunIf() override { return _app->tunIf(); }
    bool tunEnable() override { return _core->tunEnable(); }
    QCoro::Task<bool> asyncProfile() override { co_return co_await _app->asyncProfile(); }
    void startSubLogs() override { _logs->startSubLogs(); }
    QCoro::Task<void> loadLoginState() override { co_await _auth->loadLoginState(); }
    bool isLoggedIn() override { return _auth->isLoggedIn(); }
    void navigate(const QString& path) override { _router->navigate(path); }
    void showSnackBar(const QString& text) override { _overlay->showSnackBar(text); }

private:
    Request* _request;
    CoreConfig* _core;
    AppConfig* _app;
    LogsSubscription* _logs;
    AuthManager* _auth;
    AppEnvironment* _environment;
    Router* _router;
    OverlayService* _overlay;
};

}  // namespace

void InitPageState::attached() {
    // The flow is a child of the page and shares ownership of the steps, so they live as long as
    // it does.
    _flow = new InitFlow(std::make_shared<StoreInitSteps>(*container()), this);
    // Connected before the flow is started, so that its first change already reaches the page.
    connect(_flow, &InitFlow::downloadingChanged, this, &InitPageState::downloadingChanged);
    connect(_flow, &InitFlow::progressChanged, this, &InitPageState::progressChanged);
    // The flow navigates away from this page: let the page finish being built first.
    QTimer::singleShot(0, _flow, [flow = _flow] { flow->run(); });
}
