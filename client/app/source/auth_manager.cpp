#include "app/source/auth_manager.h"

#include "app/bean/login_bean.h"
#include "app/bean/subscribe_bean.h"
#include "app/exceptions/message_exception.h"
#include "app/platform/preferences.h"
#include "app/source/request.h"
#include "app/source/request_account.h"
#include "app/utils/console.h"
#include "app/utils/device_id_generator.h"

#include <QCoreApplication>
#include <QPointer>

namespace {

// The state and email are stored as plain preferences, the other three through the protected
// calls. Changing a key makes values stored under the old one unreachable.
const QString kLoginState = QStringLiteral("login_state");
const QString kLoginEmail = QStringLiteral("login_email");
const QString kLoginToken = QStringLiteral("login_token");
const QString kLoginAuthData = QStringLiteral("login_auth_data");
const QString kCachedSubscribe = QStringLiteral("cached_subscribe_data");

// The user-facing texts of one action.
struct Texts {
    QString prefix;        // "登录失败："
    QString notOk;         // a 2xx other than 200
    QString rejected;      // no "success" and no message
    QString networkError;  // a 400/422 answer without a usable message
    QString parseError;    // a 400/422 answer that cannot be read
    QString connectTimeout;
    QString receiveTimeout;
};

// Made at each use, so they are in the language shown at that moment.
Texts loginTexts() {
    return Texts{QCoreApplication::translate("AuthManager", "登录失败："),
                 QCoreApplication::translate("AuthManager", "登录失败：网络错误"),
                 QCoreApplication::translate("AuthManager", "登录失败，请检查用户名和密码"),
                 QCoreApplication::translate("AuthManager", "登录失败：网络连接错误"),
                 QCoreApplication::translate("AuthManager", "登录失败：服务器响应解析错误"),
                 QCoreApplication::translate("AuthManager", "登录失败：连接超时"),
                 QCoreApplication::translate("AuthManager", "登录失败：响应超时")};
}

Texts registerTexts() {
    return Texts{QCoreApplication::translate("AuthManager", "注册失败："),
                 QCoreApplication::translate("AuthManager", "注册失败：网络错误"),
                 QCoreApplication::translate("AuthManager", "注册失败，请检查输入信息"),
                 QCoreApplication::translate("AuthManager", "注册失败：网络连接错误"),
                 QCoreApplication::translate("AuthManager", "注册失败：服务器响应解析错误"),
                 QCoreApplication::translate("AuthManager", "注册失败：连接超时"),
                 QCoreApplication::translate("AuthManager", "注册失败：响应超时")};
}

// A string comes back without quotes, other values as compact JSON: 42 gives "42" and null gives
// "null".
QString jsonText(const Json& value) {
    if (value.is_string())
        return JsonMapping::readText(value);
    return QString::fromUtf8(JsonMapping::dumpCompact(value));
}

// The message of a 400 or 422 answer. Throws when the body cannot be read.
QString rejectionMessage(const HttpResponse& response, const Texts& texts) {
    const QByteArray& body = response.body;
    if (body.isEmpty())
        return texts.networkError;
    // A substring test on the lowered header, so "application/problem+json" counts as well.
    // Without the header the body is treated as text.
    const bool declaredJson =
        response.header("content-type").value_or(QByteArray()).toLower().contains("json");
    QByteArray text = body;
    if (declaredJson) {
        Json decoded;
        // A body that is declared JSON but does not parse is kept as a string and takes the text
        // path below. For the body oops, the second parse throws too, and classify answers with
        // parseError.
        try {
            decoded = JsonMapping::parse(body);
        } catch (const std::exception&) {
            decoded = boost::json::string_view(body.constData(), static_cast<size_t>(body.size()));
        }
        if (decoded.is_object()) {
            const Json* message = JsonMapping::member(decoded, "message");
            // The value alone, whatever it holds; null reads "null".
            return message ? jsonText(*message) : texts.networkError;
        }
        if (!decoded.is_string())
            return texts.networkError;
        // The answer may be JSON packed into a JSON string. Unwrapping it here lets the object
        // inside be parsed below.
        text = JsonMapping::readText(decoded).toUtf8();
    }
    // A text answer: it must itself be a JSON object.
    const Json inner = JsonMapping::parse(text);
    if (!inner.is_object())
        throw JsonMappingError("the answer is not a JSON object");
    const Json* found = JsonMapping::member(inner, "message");
    // Unlike in the declared JSON object above, a null or empty message is replaced by the general
    // text here.
    if (!found || found->is_null())
        return texts.networkError;
    const QString message = jsonText(*found);
    return message.isEmpty() ? texts.networkError : message;
}

// A 400 or 422 answer decides the text before the kind of error is looked at, since the server's
// own message says more. Other statuses go by the error kind.
QString classify(const RequestError& error, const Texts& texts) {
    const auto& response = error.response();
    if (response && (response->statusCode == 400 || response->statusCode == 422)) {
        try {
            return rejectionMessage(*response, texts);
        } catch (const std::exception&) {
            return texts.parseError;
        }
    }
    switch (error.kind()) {
        case RequestError::Kind::connectionTimeout:
            return texts.connectTimeout;
        case RequestError::Kind::receiveTimeout:
            return texts.receiveTimeout;
        default:
            // The error's own message follows the prefix, which already ends in a colon.
            return error.message().isEmpty() ? texts.networkError : texts.prefix + error.message();
    }
}

}  // namespace

AuthManager::AuthManager(Request* request, std::shared_ptr<Preferences> preferences,
                         QObject* parent)
    : QObject(parent), _request(request), _preferences(std::move(preferences)) {}

AuthManager::~AuthManager() = default;

QString AuthManager::planName() const {
    return _subscribeData && _subscribeData->plan ? _subscribeData->plan->name : QString();
}

// An invalid QVariant means that no expiry is known.
QVariant AuthManager::expiredAt() const {
    if (!_subscribeData || !_subscribeData->expiredAt)
        return {};
    return QVariant::fromValue(*_subscribeData->expiredAt);
}

QString AuthManager::subscribeUrl() const {
    return _subscribeData ? _subscribeData->subscribeUrl : QString();
}

// The record goes through its JSON form, so the map's keys are the JSON member names. Without a
// subscription the map is empty.
QVariantMap AuthManager::subscribeInfo() const {
    if (!_subscribeData)
        return {};
    return JsonMapping::toVariant(JsonMapping::toJson(*_subscribeData)).toMap();
}

QCoro::Task<void> AuthManager::login(QString email, QString password) {
    return _signIn(Action::login, std::move(email), std::move(password));
}

QCoro::Task<void> AuthManager::registerUser(QString email, QString password) {
    return _signIn(Action::registration, std::move(email), std::move(password));
}

QCoro::Task<void> AuthManager::_signIn(Action action, QString email, QString password) {
    if (email.trimmed().isEmpty() || password.trimmed().isEmpty()) {
        throw MessageException(tr("用户名和密码不能为空"));
    }
    const Texts texts = action == Action::login ? loginTexts() : registerTexts();
    QPointer<AuthManager> self(this);
    QString failure;
    try {
        LoginRequest request;
        request.email = email;
        request.password = password;
        request.imei = co_await DeviceIdGenerator::getDeviceId(_request->http(), _preferences);
        if (!self)
            co_return;
        AccountResponse<LoginResponse> answer;
        if (action == Action::login) {
            answer = co_await _request->loginUser(std::move(request));
        } else {
            answer = co_await _request->registerUser(std::move(request));
        }
        if (!self)
            co_return;
        if (answer.response.statusCode != 200)
            throw MessageException(texts.notOk);
        const std::optional<LoginResponse>& body = answer.data;
        if (!body || body->status != QStringLiteral("success") || !body->data) {
            throw MessageException(body && body->message ? *body->message : texts.rejected);
        }
        _setLoginEmail(email);
        _setLoginToken(body->data->token.value_or(QString()));
        _setLoginAuthData(body->data->authData.value_or(QString()));
        _setLoggedIn(true);
        co_await _saveUserInfo();
        co_return;
    } catch (const RequestError& error) {
        failure = classify(error, texts);
    } catch (const std::exception& error) {
        failure = texts.prefix + QString::fromUtf8(error.what());
    }
    throw MessageException(failure);
}

QCoro::Task<void> AuthManager::_saveUserInfo() {
    _preferences->setBool(kLoginState, true);
    _preferences->setString(kLoginEmail, _loginEmail);
    const bool tokenKept = co_await _preferences->setProtected(kLoginToken, _loginToken);
    const bool credentialKept = co_await _preferences->setProtected(kLoginAuthData, _loginAuthData);
    // Both values are attempted before the check, and losing either one is enough to withdraw the
    // stored state. The session in memory stays signed in.
    if (!tokenKept || !credentialKept) {
        // The credentials live only in this session: a restart must not find a sign-in without
        // them.
        _preferences->setBool(kLoginState, false);
    }
}

// The members are cleared before the first wait, so screens show the signed-out state without
// waiting for storage. No request is sent to the server.
QCoro::Task<void> AuthManager::logout() {
    _setLoggedIn(false);
    _setLoginEmail(QString());
    _setLoginToken(QString());
    _setLoginAuthData(QString());
    _setSubscribeData(nullptr);
    co_await _clearUserInfo();
}

QCoro::Task<void> AuthManager::_clearUserInfo() {
    _preferences->setBool(kLoginState, false);
    _preferences->remove(kLoginEmail);
    co_await _preferences->removeProtected(kLoginToken);
    co_await _preferences->removeProtected(kLoginAuthData);
    // The cached subscription goes too, otherwise the next start would show the plan of a user who
    // has signed out.
    co_await _preferences->removeProtected(kCachedSubscribe);
}

QCoro::Task<void> AuthManager::loadLoginState() {
    QPointer<AuthManager> self(this);
    // The flag and email are set before the protected values arrive, so isLoggedIn can be true
    // while the credential is still empty. fetchSubscribeInfo does nothing in that interval, so
    // call it after this task has finished.
    _setLoggedIn(_preferences->getBool(kLoginState).value_or(false));
    _setLoginEmail(_preferences->getString(kLoginEmail).value_or(QString()));
    const QString token = (co_await _preferences->getProtected(kLoginToken)).value_or(QString());
    const QString authData =
        (co_await _preferences->getProtected(kLoginAuthData)).value_or(QString());
    const std::optional<QString> cached = co_await _preferences->getProtected(kCachedSubscribe);
    if (!self)
        co_return;
    _setLoginToken(token);
    _setLoginAuthData(authData);

    if (!cached || cached->trimmed().isEmpty())
        co_return;
    // C++ does not allow co_await inside a catch block, so the handler only notes the damage and
    // the removal follows after it.
    bool damaged = false;
    try {
        const Json json = JsonMapping::parse(cached->toUtf8());
        if (!json.is_object())
            throw JsonMappingError("the cached subscription is not a JSON object");
        // The cache holds the whole answer as fetchSubscribeInfo wrote it, with the subscription
        // under "data". If that member is missing or null, the cache is left alone and no
        // subscription is set.
        const Json* data = JsonMapping::member(json, "data");
        if (!data || data->is_null())
            co_return;
        _setSubscribeData(
            std::make_shared<const SubscribeData>(JsonMapping::readRecord<SubscribeData>(*data)));
        consoleLine(QStringLiteral("成功加载缓存的订阅数据"));
    } catch (const std::exception& error) {
        consoleLine(QStringLiteral("订阅数据缓存解析失败: ") + QString::fromUtf8(error.what()) +
                    QStringLiteral("，清除缓存"));
        damaged = true;
    }
    if (damaged)
        co_await _preferences->removeProtected(kCachedSubscribe);
}

QCoro::Task<void> AuthManager::fetchSubscribeInfo() {
    if (!_isLoggedIn || _loginAuthData.isEmpty())
        co_return;
    QPointer<AuthManager> self(this);
    try {
        const AccountResponse<SubscribeResponse> answer =
            co_await _request->getUserSubscribe(_loginAuthData);
        if (!self)
            co_return;
        // Another status or an answer without data leaves the present subscription and its cache
        // in place.
        if (answer.response.statusCode != 200 || !answer.data)
            co_return;
        // Set before the cache is written, so screens get the new data even if it cannot be
        // stored.
        _setSubscribeData(std::make_shared<const SubscribeData>(answer.data->data));
        // The whole answer is stored, not just its data, because loadLoginState looks for the
        // "data" member.
        const QByteArray json = JsonMapping::dumpCompact(JsonMapping::toJson(*answer.data));
        co_await _preferences->setProtected(kCachedSubscribe, QString::fromUtf8(json));
    } catch (...) {
        // A failed refresh keeps what is known; nothing is reported.
    }
}

void AuthManager::_setLoggedIn(bool value) {
    // An unchanged value emits nothing. Otherwise the member is assigned before the signal, so a
    // slot that calls the getter sees the new value. The three text setters below work the same
    // way.
    if (_isLoggedIn == value)
        return;
    _isLoggedIn = value;
    emit isLoggedInChanged();
}

void AuthManager::_setLoginEmail(const QString& value) {
    if (_loginEmail == value)
        return;
    _loginEmail = value;
    emit loginEmailChanged();
}

void AuthManager::_setLoginToken(const QString& value) {
    if (_loginToken == value)
        return;
    _loginToken = value;
    emit loginTokenChanged();
}

void AuthManager::_setLoginAuthData(const QString& value) {
    if (_loginAuthData == value)
        return;
    _loginAuthData = value;
    emit loginAuthDataChanged();
}

void AuthManager::_setSubscribeData(std::shared_ptr<const SubscribeData> value) {
    // Only null replacing null is silent. Contents are not compared, so a refresh that brings
    // equal data still emits the signal.
    if (!value && !_subscribeData)
        return;
    _subscribeData = std::move(value);
    emit subscribeDataChanged();
}
