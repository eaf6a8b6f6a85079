// The account operations of Request: sign-in, registration and the user's subscription, on the
// account client, with the diagnostic blocks around sign-in and registration.
#include "app/source/request.h"

#include "app/bean/login_bean.h"
#include "app/bean/subscribe_bean.h"
#include "app/source/global_config_manager.h"
#include "app/source/request_account.h"
#include "app/source/request_client.h"
#include "app/utils/console.h"
#include "app/utils/constants.h"
#include "app/utils/utils.h"

#include <QCoreApplication>
#include <typeinfo>

#if defined(__GNUC__)
#include <cxxabi.h>

#include <cstdlib>
#endif

namespace {

const QString kBlockEnd = QStringLiteral("=====================================");

// Selects the block titles and, in printErrorBlock, whether the advice for status 429 is printed.
enum class Operation { login, registration };

QString titled(Operation op, const QString& loginTitle, const QString& registerTitle) {
    return QStringLiteral("========== ") + (op == Operation::login ? loginTitle : registerTitle) +
           QStringLiteral(" ==========");
}

// Names the dynamic type: std::exception is polymorphic, so typeid looks through the reference and
// a std::runtime_error caught as std::exception is still shown as what it is. If demangling is not
// available or fails, the raw typeid name is returned.
QString typeName(const std::exception& e) {
    const char* raw = typeid(e).name();
#if defined(__GNUC__)
    int status = 0;
    // Given a null buffer, __cxa_demangle allocates the result with malloc, so it must be released
    // with free, and only after QString has made its own copy.
    char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    if (status == 0 && demangled != nullptr) {
        QString name = QString::fromUtf8(demangled);
        std::free(demangled);
        return name;
    }
#endif
    return QString::fromUtf8(raw);
}

// Credentials only travel to absolute http(s) addresses: a placeholder base ("xxxxx/...") must
// never be completed with some other host.
QUrl accountUrl(const QString& text) {
    const QUrl url(text);
    if (!isHttpAddress(url)) {
        // The address is redacted because this message ends up on the console: postAccount catches
        // the error and printErrorBlock prints its text.
        throw RequestError(
            RequestError::Kind::unknown,
            QCoreApplication::translate("Request", "无效的账户接口地址: ") + redactedUrl(text));
    }
    return url;
}

// Needs `body` to hold an object, since the loop calls get_object(); postAccount sees to that
// beforehand. `url` is still unchecked text at this point, so the block appears even when
// accountUrl goes on to refuse the address.
void printRequestBlock(Operation op, const QString& url, const HttpSettings& settings,
                       const Json& body) {
    consoleLine(titled(op, QStringLiteral("登录请求开始"), QStringLiteral("注册请求开始")));
    consoleLine(QStringLiteral("请求URL: ") + redactedUrl(url));
    consoleLine(QStringLiteral("请求方法: POST"));
    consoleLine(QStringLiteral("请求头: ") + AccountText::headerMapText(settings.headers));
    consoleLine(QStringLiteral("请求体参数:"));
    for (const auto& entry : body.get_object()) {
        const QString name =
            QString::fromUtf8(entry.key().data(), static_cast<qsizetype>(entry.key().size()));
        // Masks by top-level name only; a masked key deeper inside a value is handled by textForm.
        // A body with email and password therefore prints the email as it is and the password as
        // "****".
        const bool secret = AccountText::maskedKeys().contains(name);
        consoleLine(QStringLiteral("  ") + name + QStringLiteral(": ") +
                    (secret ? QStringLiteral("****") : AccountText::textForm(entry.value())));
    }
    consoleLine(QStringLiteral("完整请求体: ") + AccountText::textForm(body));
    consoleLine(QStringLiteral("请求发送时间: ") + AccountText::now());
    consoleLine(kBlockEnd);
}

// postAccount gets here only with a status in 200-299, because HttpClient::send throws for the
// others and those go to printErrorBlock.
void printResponseBlock(Operation op, const HttpResponse& response) {
    consoleLine(titled(op, QStringLiteral("登录请求响应"), QStringLiteral("注册请求响应")));
    consoleLine(QStringLiteral("响应状态码: ") + QString::number(response.statusCode));
    consoleLine(QStringLiteral("响应状态消息: ") + response.statusMessage);
    consoleLine(QStringLiteral("响应头:"));
    for (const QString& line : AccountText::headerLines(response.headers))
        consoleLine(line);
    consoleLine(QStringLiteral("响应体: ") + AccountText::bodyText(response.body));
    consoleLine(QStringLiteral("响应接收时间: ") + AccountText::now());
    consoleLine(kBlockEnd);
}

void printErrorBlock(Operation op, const RequestError& error) {
    consoleLine(titled(op, QStringLiteral("登录请求错误"), QStringLiteral("注册请求错误")));
    consoleLine(QStringLiteral("错误类型: ") +
                QString::fromLatin1(RequestError::kindName(error.kind())));
    consoleLine(QStringLiteral("错误消息: ") + error.message());
    consoleLine(QStringLiteral("错误发生时间: ") + AccountText::now());
    const auto& response = error.response();
    // An error carries a response only if one was attached when it was made, as statusError does
    // for a complete reply with an error status. Without one there is no status, header or body to
    // print.
    if (!response) {
        consoleLine(QStringLiteral("没有收到服务器响应"));
    } else {
        consoleLine(QStringLiteral("错误响应状态码: ") + QString::number(response->statusCode));
        consoleLine(QStringLiteral("错误响应状态消息: ") + response->statusMessage);
        consoleLine(QStringLiteral("错误响应头:"));
        for (const QString& line : AccountText::headerLines(response->headers))
            consoleLine(line);
        consoleLine(QStringLiteral("错误响应体: ") + AccountText::bodyText(response->body));
        // The advice is for sign-in only; a registration answered with 429 gets the plain error
        // lines. The suggested wait is added only if the server sent a retry-after header.
        if (op == Operation::login && response->statusCode == 429) {
            consoleLine(
                QStringLiteral("⚠️ 收到429错误 - 请求过于频繁，建议稍后重试"));
            if (const auto retryAfter = response->header("retry-after")) {
                consoleLine(QStringLiteral("建议重试间隔: ") + QString::fromUtf8(*retryAfter) +
                            QStringLiteral("秒"));
            }
        }
    }
    consoleLine(kBlockEnd);
}

// For exceptions that are not a RequestError, which have no kind and no response to show; the type
// name stands in for the kind.
void printExceptionBlock(Operation op, const std::exception& error) {
    consoleLine(titled(op, QStringLiteral("登录请求异常"), QStringLiteral("注册请求异常")));
    consoleLine(QStringLiteral("异常类型: ") + typeName(error));
    consoleLine(QStringLiteral("异常消息: ") + QString::fromUtf8(error.what()));
    consoleLine(QStringLiteral("异常发生时间: ") + AccountText::now());
    consoleLine(kBlockEnd);
}

template <class T>
std::optional<T> decodeBody(const QByteArray& body) {
    // An empty body is a valid answer without data, so it must not reach the decoder. Anything
    // else, even a single blank, is decoded, and a failure there is thrown to the caller.
    if (body.isEmpty())
        return std::nullopt;
    return JsonMapping::decode<T>(body);
}

// Shared path of sign-in and registration: print the request, send it, print the reply, decode it.
// Each failure is printed once and rethrown unchanged, so callers still see the original exception
// type. Everything but `client` is taken by value, because the coroutine may outlive the caller's
// arguments while it is suspended; `client` must stay alive until the task ends.
QCoro::Task<AccountResponse<LoginResponse>> postAccount(HttpClient& client, HttpSettings settings,
                                                        Operation op, QString url,
                                                        LoginRequest request) {
    Json body = JsonMapping::toJson(request);
    // A request that maps to something other than an object, such as null, is sent as {};
    // printRequestBlock relies on this.
    if (!body.is_object())
        body.emplace_object();
    printRequestBlock(op, url, settings, body);

    HttpResponse response;
    try {
        // accountUrl runs inside the try so that a refused address is printed like a failed
        // request. The body sent is the full one; masking touches only the console text.
        response =
            co_await client.send(settings, "POST", accountUrl(url), JsonMapping::dumpCompact(body));
    } catch (const RequestError& error) {
        // This handler has to come before the std::exception one: RequestError derives from
        // std::runtime_error, and the general handler would take it and lose the kind and the
        // response.
        printErrorBlock(op, error);
        throw;
    } catch (const std::exception& error) {
        printExceptionBlock(op, error);
        throw;
    }
    // Printed before decoding, so that a reply whose body cannot be mapped is already on the
    // console when the exception block follows.
    printResponseBlock(op, response);

    try {
        co_return AccountResponse<LoginResponse>{decodeBody<LoginResponse>(response.body),
                                                 response};
    } catch (const std::exception& error) {
        printExceptionBlock(op, error);
        throw;
    }
}

}  // namespace

// Not a coroutine itself: it hands back the task of postAccount, with `request` moved into that
// coroutine's own parameter.
QCoro::Task<AccountResponse<LoginResponse>> Request::loginUser(LoginRequest request) {
    return postAccount(http(), accountSettings(), Operation::login,
                       accountApiUrl(QStringLiteral("passport/auth/login")), std::move(request));
}

QCoro::Task<AccountResponse<LoginResponse>> Request::registerUser(LoginRequest request) {
    return postAccount(http(), accountSettings(), Operation::registration,
                       accountApiUrl(QStringLiteral("passport/auth/register")), std::move(request));
}

QCoro::Task<AccountResponse<SubscribeResponse>> Request::getUserSubscribe(QString authorization) {
    const QByteArray credential = authorization.toUtf8();
    // A CR or LF would end the header line and let the rest of the text be read as further
    // headers, so such a value is refused before a request is built.
    if (credential.contains('\r') || credential.contains('\n') || credential.contains('\0')) {
        throw RequestError(
            RequestError::Kind::unknown,
            QCoreApplication::translate("Request", "Authorization 含有不允许的字符"));
    }
    const QUrl url = accountUrl(accountApiUrl(QStringLiteral("user/getSubscribe")));
    // The credential goes on this request only, never into the account settings.
    HttpSettings settings = accountSettings();
    // The value is sent exactly as passed in; no scheme word is put in front of it.
    settings.headers.append({QByteArrayLiteral("Authorization"), credential});
    // Status and transport errors leave here as the RequestError thrown by send; unlike sign-in,
    // no error block is printed.
    const HttpResponse response = co_await http().send(std::move(settings), "GET", url);
    consoleLine(QStringLiteral("返回订阅信息: ") + AccountText::bodyText(response.body));
    std::optional<SubscribeResponse> data;
    try {
        data = decodeBody<SubscribeResponse>(response.body);
    } catch (const std::exception& e) {
        // A decoding failure becomes a badResponse error with the reply attached, so callers of
        // this method meet a RequestError here rather than the decoder's exception. postAccount
        // rethrows the decoder's exception instead.
        throw unreadableReply(response, QString::fromUtf8(e.what()));
    }
    co_return AccountResponse<SubscribeResponse>{std::move(data), response};
}

// Passing null makes accountApiUrl fall back to Constants.
void Request::setCloudConfig(GlobalConfigManager* cloud) {
    _cloud = cloud;
}

// The source is chosen on each call, so a manager set later affects the next request and not one
// already started.
QString Request::accountApiUrl(const QString& path) const {
    return _cloud ? _cloud->getApiUrl(path) : Constants::getApiUrl(path);
}
