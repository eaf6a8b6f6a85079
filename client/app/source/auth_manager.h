// The signed-in user: sign-in and registration through the account API, sign-out, the state
// restored at start-up, and the user's subscription. Screens bind to the properties; the
// e-mail and the sign-in flag live in the preferences store, the token, the credential and the
// cached subscription in the user's protected storage (see Preferences).
#pragma once

#include <qcoro/qcorotask.h>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <memory>

class Request;
class Preferences;
struct SubscribeData;

class AuthManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isLoggedIn READ isLoggedIn NOTIFY isLoggedInChanged)
    Q_PROPERTY(QString loginEmail READ loginEmail NOTIFY loginEmailChanged)
    Q_PROPERTY(QString loginAuthData READ loginAuthData NOTIFY loginAuthDataChanged)
    // The subscription as screens need it; all of them change together.
    Q_PROPERTY(bool hasSubscribeData READ hasSubscribeData NOTIFY subscribeDataChanged)
    // The plan's name, empty when there is no subscription or no plan.
    Q_PROPERTY(QString planName READ planName NOTIFY subscribeDataChanged)
    // Seconds since the Unix epoch; an invalid QVariant when the subscription has no end.
    Q_PROPERTY(QVariant expiredAt READ expiredAt NOTIFY subscribeDataChanged)
    Q_PROPERTY(QString subscribeUrl READ subscribeUrl NOTIFY subscribeDataChanged)
    // Every field of the subscription by its JSON key ("plan" holds the plan's map); empty when
    // unset.
    Q_PROPERTY(QVariantMap subscribeInfo READ subscribeInfo NOTIFY subscribeDataChanged)

public:
    // `request` carries the account operations and must outlive this object; `preferences` is
    // where the sign-in and the device identifier are kept.
    AuthManager(Request* request, std::shared_ptr<Preferences> preferences,
                QObject* parent = nullptr);
    ~AuthManager() override;

    bool isLoggedIn() const { return _isLoggedIn; }
    const QString& loginEmail() const { return _loginEmail; }
    // The "token" of the sign-in answer: stored, never sent anywhere.
    const QString& loginToken() const { return _loginToken; }
    // The "auth_data" of the sign-in answer: the credential sent as "Authorization".
    const QString& loginAuthData() const { return _loginAuthData; }
    // nullptr while no subscription is known.
    const SubscribeData* subscribeData() const { return _subscribeData.get(); }

    bool hasSubscribeData() const { return _subscribeData != nullptr; }
    QString planName() const;
    QVariant expiredAt() const;
    QString subscribeUrl() const;
    QVariantMap subscribeInfo() const;

    // Signs in. Fails with a MessageException whose message is the text to show the user.
    QCoro::Task<void> login(QString email, QString password);
    // Registers and signs in. Fails like login(), with the registration texts.
    QCoro::Task<void> registerUser(QString email, QString password);
    // Clears the state and the stored keys; does not contact the server.
    QCoro::Task<void> logout();
    // Restores the state from the stored keys; does not contact the server.
    QCoro::Task<void> loadLoginState();
    // Refreshes the subscription from the server; never fails, reports nothing.
    QCoro::Task<void> fetchSubscribeInfo();

signals:
    void isLoggedInChanged();
    void loginEmailChanged();
    void loginTokenChanged();
    void loginAuthDataChanged();
    void subscribeDataChanged();

private:
    enum class Action { login, registration };

    QCoro::Task<void> _signIn(Action action, QString email, QString password);
    QCoro::Task<void> _saveUserInfo();
    QCoro::Task<void> _clearUserInfo();

    void _setLoggedIn(bool value);
    void _setLoginEmail(const QString& value);
    void _setLoginToken(const QString& value);
    void _setLoginAuthData(const QString& value);
    void _setSubscribeData(std::shared_ptr<const SubscribeData> value);

    Request* _request;
    std::shared_ptr<Preferences> _preferences;
    bool _isLoggedIn = false;
    QString _loginEmail;
    QString _loginToken;
    QString _loginAuthData;
    std::shared_ptr<const SubscribeData> _subscribeData;
};
