#include "app/source/request.h"

#include "app/bean/json_mapping.h"
#include "app/utils/build_settings.h"

#include <QCoreApplication>

using namespace std::chrono_literals;

namespace {

// The controller is on loopback: the client never routes it through a proxy.
HttpSettings controllerHttp(const QString& address) {
    HttpSettings settings = HttpSettings::api(3s, 5s, HttpLimits::controllerReply);
    settings.baseUrl = QUrl(QStringLiteral("http://") + address);
    return settings;
}

// Country.mmdb downloads; a subscription download lowers the bound to a profile's.
HttpSettings plainHttp() {
    HttpSettings settings = HttpSettings::download(3s, HttpLimits::geoIpDatabase);
    settings.headers = {{"User-Agent", "Tidewire"}};
    return settings;
}

HttpSettings accountHttp(const QUrl& baseUrl) {
    HttpSettings settings = HttpSettings::api(10s, 10s);
    settings.baseUrl = baseUrl;
    settings.headers = {{"User-Agent", "Tidewire"}};
    return settings;
}

// Decoding failures of a reply are failures of the request, with the response attached.
template <class T>
std::optional<T> decodeReply(const HttpResponse& response, JsonMapping::TextPool* texts = nullptr) {
    try {
        const std::string_view body(response.body.constData(),
                                    static_cast<size_t>(response.body.size()));
        return texts ? JsonMapping::decode<T>(body, *texts) : JsonMapping::decode<T>(body);
    } catch (const std::exception& e) {
        throw unreadableReply(response, QString::fromUtf8(e.what()));
    }
}

Json replyObject(const HttpResponse& response) {
    auto value = decodeReply<Json>(response);
    if (!value || !value->is_object()) {
        throw RequestError(
            RequestError::Kind::badResponse,
            QCoreApplication::translate("Request", "服务器的响应不是 JSON 对象（%1）")
                .arg(redactedUrl(response.url)),
            response);
    }
    return *value;
}

bool isNoContent(const HttpResponse& response) {
    return response.statusCode == 204;
}

// The text goes through the JSON writer instead of being pasted between quotes, so backslashes and
// quotes are escaped: the path C:\p.yaml gives {"path":"C:\\p.yaml"}.
QByteArray jsonObject(const char* key, const QString& value) {
    JsonObject object;
    object[key] = JsonMapping::writeText(value);
    return JsonMapping::dumpCompact(object);
}

}  // namespace

// Keeps a pointer to `http` without owning it. The three settings are built once from the
// addresses given here, so another controller address needs a new Request.
Request::Request(HttpClient& http, const QString& controllerAddress, const QUrl& accountBaseUrl,
                 QObject* parent)
    : QObject(parent),
      _controllerAddress(controllerAddress),
      _http(&http),
      _controller(controllerHttp(controllerAddress)),
      _plain(plainHttp()),
      _account(accountHttp(accountBaseUrl)) {}

Request::Request(const QString& controllerAddress, const QUrl& accountBaseUrl, QObject* parent)
    : Request(*new HttpClient, controllerAddress, accountBaseUrl, parent) {
    // The main constructor takes no ownership, so the client created above gets this object as its
    // parent, and Qt deletes it together with the Request. Without this line it would leak.
    _http->setParent(this);
}

Request::~Request() = default;

// `encodedPath` is taken as already percent-encoded. A name placed in it must go through
// HttpClient::encodeSegment first, or a "/" inside the name would start another path segment.
QUrl Request::controllerUrl(const QString& encodedPath,
                            const QList<QPair<QString, QString>>& query) const {
    return _controller.url(encodedPath, query);
}

// Plain concatenation: `pathAndQuery` must begin with "/" and already be in its encoded form.
QUrl Request::streamUrl(const QString& pathAndQuery) const {
    return QUrl(QStringLiteral("ws://") + _controllerAddress + pathAndQuery);
}

QCoro::Task<HttpResponse> Request::hello() {
    co_return co_await _http->send(_controller, "GET", controllerUrl(QStringLiteral("/")));
}

QCoro::Task<std::optional<QString>> Request::getClashVersion() {
    const HttpResponse response =
        co_await _http->send(_controller, "GET", controllerUrl(QStringLiteral("/version")));
    const Json object = replyObject(response);
    const Json* version = JsonMapping::member(object, "version");
    // A missing "version" and a null one both mean that no version is known; only a reply that is
    // no JSON object fails.
    if (!version || version->is_null()) {
        co_return std::nullopt;
    }
    co_return JsonMapping::readText(*version);
}

QCoro::Task<std::optional<Config>> Request::getConfigs() {
    const HttpResponse response =
        co_await _http->send(_controller, "GET", controllerUrl(QStringLiteral("/configs")));
    // An empty text is not valid JSON, so a body that is blank after trimming is answered here,
    // before decodeReply would report it as unreadable.
    if (response.body.trimmed().isEmpty()) {
        co_return std::nullopt;
    }
    co_return decodeReply<Config>(response);
}

// Parameters of these coroutines are taken by value because they move into the coroutine frame; a
// reference to a caller's temporary could dangle once the first co_await suspends.
QCoro::Task<bool> Request::patchConfigs(Config config) {
    const HttpResponse response =
        co_await _http->send(_controller, "PATCH", controllerUrl(QStringLiteral("/configs")),
                             JsonMapping::encode(config));
    co_return isNoContent(response);
}

QCoro::Task<std::optional<QString>> Request::serveMixedPort(qint64 port) {
    JsonObject body;
    body["mixed-port"] = port;
    const QByteArray text = JsonMapping::dumpCompact(body);
    try {
        co_await _http->send(_controller, "PATCH", controllerUrl(QStringLiteral("/configs")), text);
    } catch (const RequestError& e) {
        // Only a 400 counts as the core's answer that it cannot serve the port, and its message
        // becomes the result. A refused connection (no response) or a 500 is rethrown unchanged.
        // C++ allows no co_await inside a handler, so the message must come from a synchronous
        // call.
        if (!e.response() || e.response()->statusCode != 400) {
            throw;
        }
        co_return controllerMessage(e);
    }
    co_return std::nullopt;
}

QString Request::controllerMessage(const RequestError& error) {
    if (error.response()) {
        // The body may be anything, such as an HTML page, so parsing errors are swallowed. Both an
        // unparsable body and JSON without "message" end at the error's own text.
        try {
            const Json reply = JsonMapping::parse(error.response()->body);
            if (const Json* message = JsonMapping::member(reply, "message")) {
                return JsonMapping::readText(*message);
            }
        } catch (const std::exception&) {
            // Not the controller's JSON: the error's own text below.
        }
    }
    return error.message();
}

// The request carries only the path, not the content, so the core itself must be able to read the
// file there.
QCoro::Task<bool> Request::changeConfig(QString path) {
    // (GCC 12 cannot take a braced list inside a co_await expression.)
    const QList<QPair<QString, QString>> query{{QStringLiteral("force"), QStringLiteral("false")}};
    const QUrl url = controllerUrl(QStringLiteral("/configs"), query);
    const HttpResponse response =
        co_await _http->send(_controller, "PUT", url, jsonObject("path", path));
    co_return isNoContent(response);
}

QCoro::Task<ProfileCheckResult> Request::checkProfile(QString path) {
    const HttpResponse response =
        co_await _http->send(_controller, "POST", controllerUrl(QStringLiteral("/configs/check")),
                             jsonObject("path", path));
    const Json object = replyObject(response);
    ProfileCheckResult result;
    try {
        const Json* valid = JsonMapping::member(object, "valid");
        result.valid = valid && JsonMapping::readBool(*valid);
        if (const Json* message = JsonMapping::member(object, "message")) {
            result.message = JsonMapping::readText(*message);
        }
        if (const Json* proxies = JsonMapping::member(object, "proxies")) {
            result.proxies = JsonMapping::readInteger(*proxies);
        }
        if (const Json* groups = JsonMapping::member(object, "groups")) {
            result.groups = JsonMapping::readInteger(*groups);
        }
    } catch (const std::exception& e) {
        throw RequestError(
            RequestError::Kind::badResponse,
            QCoreApplication::translate("Request", "无法读取内核的配置检查结果（%1）")
                .arg(QString::fromUtf8(e.what())),
            response);
    }
    co_return result;
}

QCoro::Task<Proxies> Request::getProxies() {
    const HttpResponse response =
        co_await _http->send(_controller, "GET", controllerUrl(QStringLiteral("/proxies")));
    auto proxies = decodeReply<Proxies>(response, &_listingTexts);
    if (!proxies) {
        throw RequestError(RequestError::Kind::badResponse,
                           QCoreApplication::translate("Request", "内核返回的代理列表为空"),
                           response);
    }
    co_return std::move(*proxies);
}

QCoro::Task<std::optional<qint64>> Request::getProxyDelay(QString name, QString url) {
    // The core gets 2900 milliseconds for its probe, less than the 5-second receive timeout of the
    // controller settings, so it can report a slow proxy itself before the client gives up
    // waiting.
    const QList<QPair<QString, QString>> query{{QStringLiteral("timeout"), QStringLiteral("2900")},
                                               {QStringLiteral("url"), url}};
    const QUrl target = controllerUrl(
        QStringLiteral("/proxies/") + HttpClient::encodeSegment(name) + QStringLiteral("/delay"),
        query);
    const HttpResponse response = co_await _http->send(_controller, "GET", target);
    const Json object = replyObject(response);
    const Json* delay = JsonMapping::member(object, "delay");
    // Nothing is returned when no delay is given; a delay of 0 is still passed on as 0.
    if (!delay || delay->is_null()) {
        co_return std::nullopt;
    }
    co_return JsonMapping::readInteger(*delay);
}

QCoro::Task<OrderedMap<qint64>> Request::getGroupDelay(QString group, QString url,
                                                       qsizetype members) {
    constexpr auto kTimeout = 2900ms;
    constexpr qsizetype kCoreTestsAtOnce = 128;
    const QList<QPair<QString, QString>> query{
        {QStringLiteral("timeout"), QString::number(kTimeout.count())},
        {QStringLiteral("url"), url}};
    const QUrl target = controllerUrl(
        QStringLiteral("/group/") + HttpClient::encodeSegment(group) + QStringLiteral("/delay"),
        query);
    // The reply comes once the slowest member has answered or timed out, in as many rounds as
    // the core needs for the whole group.
    HttpSettings settings = _controller;
    const qsizetype rounds =
        std::max<qsizetype>(1, (members + kCoreTestsAtOnce - 1) / kCoreTestsAtOnce);
    settings.receiveTimeout = kTimeout * rounds + settings.receiveTimeout;
    const HttpResponse response = co_await _http->send(settings, "GET", target);
    auto delays = decodeReply<OrderedMap<qint64>>(response);
    co_return delays ? std::move(*delays) : OrderedMap<qint64>();
}

// The group is part of the path and needs segment encoding; the chosen name travels in the JSON
// body, where the writer escapes it.
QCoro::Task<bool> Request::changeProxy(QString group, QString name) {
    const HttpResponse response = co_await _http->send(
        _controller, "PUT",
        controllerUrl(QStringLiteral("/proxies/") + HttpClient::encodeSegment(group)),
        jsonObject("name", name));
    co_return isNoContent(response);
}

QCoro::Task<bool> Request::closeAllConnections() {
    const HttpResponse response =
        co_await _http->send(_controller, "DELETE", controllerUrl(QStringLiteral("/connections")));
    co_return isNoContent(response);
}

QCoro::Task<bool> Request::closeConnections(QString id) {
    const HttpResponse response = co_await _http->send(
        _controller, "DELETE",
        controllerUrl(QStringLiteral("/connections/") + HttpClient::encodeSegment(id)));
    co_return isNoContent(response);
}

std::unique_ptr<StreamSubscription<Snapshot>> Request::connections() {
    return std::make_unique<StreamSubscription<Snapshot>>(
        streamUrl(QStringLiteral("/connections")),
        // Snapshots repeat most of their texts second after second: a pool per stream keeps
        // them, so each snapshot allocates only what is new.
        [pool = std::make_shared<JsonMapping::TextPool>()](const QByteArray& text) {
            return JsonMapping::decode<Snapshot>(
                std::string_view(text.constData(), static_cast<size_t>(text.size())), *pool);
        });
}

std::unique_ptr<StreamSubscription<NetSpeed>> Request::traffic() {
    return std::make_unique<StreamSubscription<NetSpeed>>(
        streamUrl(QStringLiteral("/traffic")),
        [](const QByteArray& text) { return JsonMapping::decode<NetSpeed>(text); });
}

// The level is fixed in the address when the stream is made. Another level needs another
// subscription, which is why LogsSubscription::subscribe cancels the old one and calls this again.
std::unique_ptr<StreamSubscription<LogData>> Request::logs(LogLevel level) {
    return std::make_unique<StreamSubscription<LogData>>(
        streamUrl(QStringLiteral("/logs?level=") + toWire(level)), [](const QByteArray& text) {
            auto line = JsonMapping::decode<LogData>(text);
            // Text that decodes to no value is passed on without a stamp; LogsSubscription::onLine
            // drops it.
            if (line) {
                line->time = QDateTime::currentDateTime();
            }
            return line;
        });
}

QCoro::Task<HttpResponse> Request::downFile(QString savePath, QString url,
                                            HttpClient::Progress onReceiveProgress) {
    // The plain settings carry no header but User-Agent, so no account credential goes along to
    // the download's host.
    co_return co_await _http->download(_plain, parseHttpUrl(url), savePath,
                                       std::move(onReceiveProgress));
}

QCoro::Task<QString> Request::latest(QString url) {
    const QUrl address =
        parseHttpUrl(url.isEmpty() ? QString::fromUtf8(BuildSettings::releaseLookupUrl) : url);
    // Not the account client, but bounded like every API call.
    const HttpResponse response = co_await _http->send(HttpSettings::api(10s, 10s), "GET", address);
    const Json object = replyObject(response);
    const Json* tag = JsonMapping::member(object, "tag_name");
    if (tag && !tag->is_string()) {
        throw unreadableReply(response,
                              QCoreApplication::translate("Request", "\"tag_name\" 不是文本"));
    }
    if (!tag) {
        const Json* message = JsonMapping::member(object, "message");
        throw RequestError(RequestError::Kind::badResponse,
                           message && message->is_string()
                               ? JsonMapping::readText(*message)
                               : QCoreApplication::translate("Request", "版本查询没有返回版本号"),
                           response);
    }
    co_return JsonMapping::readText(*tag);
}
