// What the sign-in and registration screens share: the field checks (run only when the main
// button is pressed), the busy flag that blocks a second submit, and the text of an error.
#pragma once

#include "app/pages/page_state.h"

#include <QString>

#include <exception>

class AuthManager;

namespace authform {

// Messages under the fields; an empty text means the field is fine.
QString checkAccount(const QString& account);       // sign-in: not blank
QString checkEmail(const QString& account);         // registration: an e-mail address
QString checkPassword(const QString& password);     // sign-in: not blank
QString checkNewPassword(const QString& password);  // registration: at least 6 characters
QString checkConfirmation(const QString& confirmation, const QString& password);

// The text of a failure as the snack bars show it after their prefix.
QString errorText(const std::exception_ptr& error);

}  // namespace authform

// Base of the two page states: the busy flag and access to the signed-in state.
class AuthPageState : public PageState {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)

public:
    explicit AuthPageState(QObject* parent = nullptr);

    bool busy() const { return _busy; }

signals:
    void busyChanged();

protected:
    AuthManager* auth() const;
    void setBusy(bool busy);

private:
    bool _busy = false;
};
