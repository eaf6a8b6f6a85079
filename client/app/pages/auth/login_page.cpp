#include "app/pages/auth/login_page.h"

#include "app/component/overlay_service.h"
#include "app/component/window_manager.h"
#include "app/pages/router.h"
#include "app/source/auth_manager.h"
#include "app/utils/console.h"

#include <QPointer>

LoginPageState::LoginPageState(QObject* parent) : AuthPageState(parent) {
    WindowManager::instance().setPreventClose(false);
}

bool LoginPageState::validate(const QString& account, const QString& password) {
    _accountError = authform::checkAccount(account);
    _passwordError = authform::checkPassword(password);
    emit errorsChanged();
    return _accountError.isEmpty() && _passwordError.isEmpty();
}

void LoginPageState::submit(const QString& account, const QString& password) {
    handleLogin(account, password);
}

QCoro::Task<void> LoginPageState::handleLogin(QString account, QString password) {
    if (busy() || !validate(account, password) || !auth()) {
        co_return;
    }
    QPointer<LoginPageState> self(this);
    AuthManager* authManager = auth();
    setBusy(true);
    consoleLine(QStringLiteral("=== 开始登录流程 ==="));
    std::exception_ptr failure;
    try {
        // Named locals: GCC 12 may destroy temporaries of a co_await expression twice.
        const QString email = account.trimmed();
        const QString secret = password.trimmed();
        auto task = authManager->login(email, secret);
        co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        OverlayService::instance().showSnackBar(QStringLiteral("登录失败: ") +
                                                authform::errorText(failure));
    } else {
        consoleLine(QStringLiteral("=== 登录成功，用户邮箱: ") + authManager->loginEmail() +
                    QStringLiteral(" ==="));
        OverlayService::instance().showSnackBar(QStringLiteral("登录成功"));
        consoleLine(QStringLiteral("=== 开始跳转到主界面 ==="));
        if (Router::instance()) {
            // The main window takes the whole history: after a detour through registration a
            // second sign-in screen lies below this one, and the main window's title bar would
            // offer a way back to it while the user is signed in.
            Router::instance()->navigate(QStringLiteral("/tab/home/"));
        }
    }
    if (self) {  // navigation may have closed this screen
        self->setBusy(false);
    }
}
