// The registration screen's state: field messages, the two visible flags and the registration.
#pragma once

#include "app/pages/auth/auth_form.h"

#include <qcoro/qcorotask.h>

// Ties a QML form to the registration coroutine: submit() passes the texts on, validate() stores
// one message per field, and a registration starts only when all three messages are empty. QML
// writes the two visibility flags directly as members, and both share one change signal.
class RegisterPageState : public AuthPageState {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString accountError READ accountError NOTIFY errorsChanged)
    Q_PROPERTY(QString passwordError READ passwordError NOTIFY errorsChanged)
    Q_PROPERTY(QString confirmError READ confirmError NOTIFY errorsChanged)
    Q_PROPERTY(bool passwordVisible MEMBER _passwordVisible NOTIFY visibilityChanged)
    Q_PROPERTY(bool confirmVisible MEMBER _confirmVisible NOTIFY visibilityChanged)

public:
    using AuthPageState::AuthPageState;

    QString accountError() const { return _accountError; }
    QString passwordError() const { return _passwordError; }
    QString confirmError() const { return _confirmError; }

    Q_INVOKABLE void submit(const QString& account, const QString& password,
                            const QString& confirmation);
    // The texts are taken by value so that the coroutine frame owns them: submit() drops the task
    // and returns at the first suspension, when references to its arguments could already dangle.
    QCoro::Task<void> handleRegister(QString account, QString password, QString confirmation);
    // The link under the card: back to sign-in.
    Q_INVOKABLE void showSignIn();

signals:
    void errorsChanged();
    void visibilityChanged();

private:
    bool validate(const QString& account, const QString& password, const QString& confirmation);

    QString _accountError;
    QString _passwordError;
    QString _confirmError;
    bool _passwordVisible = false;
    bool _confirmVisible = false;
};
