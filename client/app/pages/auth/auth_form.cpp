/*
 * Checks the fields of the sign-in and registration forms and holds the busy flag both screens
 * share. Each check trims its input first, so blanks alone count as empty, and returns either a
 * translated message or an empty string for success.
 */
#include "app/pages/auth/auth_form.h"

#include "app/source/auth_manager.h"

#include <QCoreApplication>
#include <QRegularExpression>

namespace authform {

QString checkAccount(const QString& account) {
    return account.trimmed().isEmpty() ? QCoreApplication::translate("AuthForm", "请输入账号")
                                       : QString();
}

QString checkEmail(const QString& account) {
    static const QRegularExpression email(
        QStringLiteral("^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\\.[a-zA-Z]{2,}$"));
    const QString trimmed = account.trimmed();
    if (trimmed.isEmpty()) {
        return QCoreApplication::translate("AuthForm", "请输入账号");
    }
    return email.match(trimmed).hasMatch()
               ? QString()
               : QCoreApplication::translate("AuthForm", "请输入正确的邮箱格式");
}

QString checkPassword(const QString& password) {
    return password.trimmed().isEmpty() ? QCoreApplication::translate("AuthForm", "请输入密码")
                                        : QString();
}

QString checkNewPassword(const QString& password) {
    const QString trimmed = password.trimmed();
    if (trimmed.isEmpty()) {
        return QCoreApplication::translate("AuthForm", "请输入密码");
    }
    // Outer blanks do not count towards the length: " abc12 " has 5 characters left and is
    // refused.
    return trimmed.size() < 6 ? QCoreApplication::translate("AuthForm", "密码长度至少6个字符")
                              : QString();
}

QString checkConfirmation(const QString& confirmation, const QString& password) {
    const QString trimmed = confirmation.trimmed();
    if (trimmed.isEmpty()) {
        return QCoreApplication::translate("AuthForm", "请确认密码");
    }
    return trimmed == password.trimmed()
               ? QString()
               : QCoreApplication::translate("AuthForm", "两次输入的密码不一致");
}

QString errorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // For a MessageException this is what(), so its "Exception: " prefix stays in the text.
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QCoreApplication::translate("AuthForm", "未知异常");
    }
}

}  // namespace authform

AuthPageState::AuthPageState(QObject* parent) : PageState(parent) {}

AuthManager* AuthPageState::auth() const {
    return get<AuthManager>();
}

void AuthPageState::setBusy(bool busy) {
    // busyChanged is emitted only on a real change.
    if (_busy == busy) {
        return;
    }
    _busy = busy;
    emit busyChanged();
}
