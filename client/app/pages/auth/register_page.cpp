#include "app/pages/auth/register_page.h"

#include "app/component/overlay_service.h"
#include "app/pages/router.h"
#include "app/source/auth_manager.h"

#include <QPointer>
#include <QTimer>

void RegisterPageState::showSignIn() {
    if (Router* r = router()) {
        r->replace(QStringLiteral("/auth/login"));
    }
}

bool RegisterPageState::validate(const QString& account, const QString& password,
                                 const QString& confirmation) {
    _accountError = authform::checkEmail(account);
    _passwordError = authform::checkNewPassword(password);
    _confirmError = authform::checkConfirmation(confirmation, password);
    emit errorsChanged();
    return _accountError.isEmpty() && _passwordError.isEmpty() && _confirmError.isEmpty();
}

void RegisterPageState::submit(const QString& account, const QString& password,
                               const QString& confirmation) {
    handleRegister(account, password, confirmation);
}

QCoro::Task<void> RegisterPageState::handleRegister(QString account, QString password,
                                                    QString confirmation) {
    if (busy() || !validate(account, password, confirmation) || !auth()) {
        co_return;
    }
    // The screen may go away while the registration runs; what outlives it is held apart.
    QPointer<RegisterPageState> self(this);
    QPointer<AuthManager> authManager = auth();
    QPointer<OverlayService> overlay = this->overlay();
    QPointer<Router> router = this->router();
    setBusy(true);
    std::exception_ptr failure;
    try {
        // Named locals: GCC 12 may destroy temporaries of a co_await expression twice.
        const QString email = account.trimmed();
        const QString secret = password.trimmed();
        auto task = authManager->registerUser(email, secret);
        co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!authManager || !overlay) {
        co_return;  // the program is ending
    }
    if (failure) {
        overlay->showSnackBar(tr("注册失败: ") + authform::errorText(failure));
    } else {
        overlay->showSnackBar(tr("注册成功"));
        if (router) {
            // The main window first, then its home page; the timers belong to the router because
            // this screen goes away with the first navigation.
            router->navigate(QStringLiteral("/tab"));
            Router* r = router.data();
            QTimer::singleShot(100, r, [r] { r->navigate(QStringLiteral("/tab/home/")); });
            QTimer::singleShot(500, r, [r] { r->replace(QStringLiteral("/tab/home/")); });
        }
    }
    if (self) {
        self->setBusy(false);
    }
}
