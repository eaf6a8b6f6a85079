#include "app/pages/auth/login_page.h"

#include "app/component/overlay_service.h"
#include "app/component/window_manager.h"
#include "app/pages/router.h"
#include "app/source/auth_manager.h"
#include "app/utils/console.h"

#include <QPointer>

void LoginPageState::attached() {
    if (auto* window = get<WindowManager>()) {
        window->setPreventClose(false);
    }
}

void LoginPageState::showRegistration() {
    if (Router* r = router()) {
        r->push(QStringLiteral("/auth/register"));
    }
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
    // The screen may go away while the sign-in runs; what outlives it is held apart.
    QPointer<LoginPageState> self(this);
    QPointer<AuthManager> authManager = auth();
    QPointer<OverlayService> overlay = this->overlay();
    QPointer<Router> router = this->router();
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
    if (!authManager || !overlay) {
        co_return;  // the program is ending
    }
    if (failure) {
        overlay->showSnackBar(tr("登录失败: ") + authform::errorText(failure));
    } else {
        consoleLine(QStringLiteral("=== 登录成功，用户邮箱: ") + authManager->loginEmail() +
                    QStringLiteral(" ==="));
        overlay->showSnackBar(tr("登录成功"));
        consoleLine(QStringLiteral("=== 开始跳转到主界面 ==="));
        if (router) {
            // The main window takes the whole history: after a detour through registration a
            // second sign-in screen lies below this one, and the main window's title bar would
            // offer a way back to it while the user is signed in.
            router->navigate(QStringLiteral("/tab/home/"));
        }
    }
    if (self) {  // navigation may have closed this screen
        self->setBusy(false);
    }
}
