// The sign-in screen's state: field messages, the password-visible flag and the sign-in itself.
#pragma once

#include "app/pages/auth/auth_form.h"

#include <qcoro/qcorotask.h>

class LoginPageState : public AuthPageState {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString accountError READ accountError NOTIFY errorsChanged)
    Q_PROPERTY(QString passwordError READ passwordError NOTIFY errorsChanged)
    Q_PROPERTY(bool passwordVisible MEMBER _passwordVisible NOTIFY passwordVisibleChanged)

public:
    using AuthPageState::AuthPageState;

    QString accountError() const { return _accountError; }
    QString passwordError() const { return _passwordError; }

    // The main button. Checks the fields; while a sign-in runs, a second press does nothing.
    Q_INVOKABLE void submit(const QString& account, const QString& password);
    QCoro::Task<void> handleLogin(QString account, QString password);
    // The link under the card: registration, with the way back to this screen.
    Q_INVOKABLE void showRegistration();

signals:
    void errorsChanged();
    void passwordVisibleChanged();

protected:
    // While the sign-in screen is shown, closing the window ends the program.
    void attached() override;

private:
    bool validate(const QString& account, const QString& password);

    QString _accountError;
    QString _passwordError;
    bool _passwordVisible = false;
};
