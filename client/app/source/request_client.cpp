#include "app/source/request_client.h"

#include <qcoro/qcoronetworkreply.h>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QTimer>

#include <memory>

namespace {

// Bytes QNetworkAccessManager buffers for one reply before it stops reading the socket: a fast
// server cannot pile up more than this between two reads of ours.
constexpr qint64 kReplyBuffer = 1 << 20;

struct ReplyDeleter {
    void operator()(QNetworkReply* reply) const {
        if (reply != nullptr) {
            reply->disconnect();
            reply->abort();
            reply->deleteLater();
        }
    }
};
using ReplyPtr = std::unique_ptr<QNetworkReply, ReplyDeleter>;

// Loopback hosts (the core's controller) are always reached directly, whatever proxy the system
// names; every other host gets the application's proxy settings, as Qt would give them.
class LoopbackDirectProxyFactory : public QNetworkProxyFactory {
public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override {
        const QString host = query.peerHostName();
        if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 ||
            QHostAddress(host).isLoopback()) {
            return {QNetworkProxy(QNetworkProxy::NoProxy)};
        }
        return QNetworkProxyFactory::proxyForQuery(query);
    }
};

HttpResponse responseHead(QNetworkReply* reply) {
    HttpResponse response;
    response.statusCode = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    response.statusMessage = QString::fromUtf8(
        reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray());
    response.headers = reply->rawHeaderPairs();
    response.url = reply->url();
    return response;
}

bool hasStatus(QNetworkReply* reply) {
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
}

bool isRedirectStatus(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

QString sizeText(qint64 bytes) {
    if (bytes >= HttpLimits::MiB && bytes % HttpLimits::MiB == 0) {
        return QStringLiteral("%1 MiB").arg(bytes / HttpLimits::MiB);
    }
    return QStringLiteral("%1 字节").arg(bytes);
}

QString tooLargeText(const QUrl& url, qint64 limit) {
    return QStringLiteral("响应过大（超过 %1 上限：%2）").arg(sizeText(limit), redactedUrl(url));
}

struct Redirect {
    QString location;
    HttpResponse head;
};

struct Failure {
    RequestError::Kind kind;
    QString message;
    bool keepsHead;  // the response head (status, headers) goes with the error
};

// Watches one reply: the connect and receive time-outs, the deadline of the whole exchange, a
// stalled download and the body bound. The first that trips is remembered and the reply aborted;
// the caller turns that into the error. When redirects are followed, a redirect's head is kept
// and the reply aborted at once: its body is never read.
class ReplyWatch {
public:
    ReplyWatch(QNetworkReply* reply, const HttpSettings& settings, const QDeadlineTimer& deadline,
               bool stopAtRedirect)
        : _reply(reply), _settings(settings) {
        for (QTimer* timer : {&_connectTimer, &_receiveTimer, &_deadlineTimer}) {
            timer->setSingleShot(true);
            timer->setTimerType(Qt::PreciseTimer);
        }
        QObject::connect(&_connectTimer, &QTimer::timeout, reply, [this] {
            fail(RequestError::Kind::connectionTimeout,
                 QStringLiteral("连接超时（%1 毫秒内未能连上 %2）")
                     .arg(_settings.connectTimeout.count())
                     .arg(redactedUrl(_reply->url())));
        });
        QObject::connect(&_receiveTimer, &QTimer::timeout, reply, [this] {
            fail(RequestError::Kind::receiveTimeout,
                 QStringLiteral("响应超时（%1 毫秒内没有收到 %2 的数据）")
                     .arg(_settings.receiveTimeout.count())
                     .arg(redactedUrl(_reply->url())));
        });
        QObject::connect(&_deadlineTimer, &QTimer::timeout, reply, [this] {
            fail(_sent ? RequestError::Kind::receiveTimeout : RequestError::Kind::connectionTimeout,
                 QStringLiteral("请求超时（%1 毫秒内未完成：%2）")
                     .arg(_settings.deadline.count())
                     .arg(redactedUrl(_reply->url())));
        });
        // The window slides in steps of a sixth: a download ends at most a step after the last
        // full window in which too little came.
        QObject::connect(&_stallTimer, &QTimer::timeout, reply, [this] {
            _marks.append(_received);
            if (_marks.size() <= kStallSteps) {
                return;  // not a whole window yet
            }
            _marks.removeFirst();
            const qint64 came = _received - _marks.first();
            if (came < HttpLimits::stallBytes) {
                fail(
                    RequestError::Kind::receiveTimeout,
                    QStringLiteral("下载停滞（%1 秒内只收到 %2 字节：%3）")
                        .arg(std::chrono::duration_cast<std::chrono::seconds>(_settings.stallWindow)
                                 .count())
                        .arg(came)
                        .arg(redactedUrl(_reply->url())));
            }
        });
        // Connected and the request written: from here on only the receive time-out counts.
        QObject::connect(reply, &QNetworkReply::requestSent, reply, [this] {
            _sent = true;
            onData();
        });
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [this, stopAtRedirect] {
            _sent = true;
            onData();
            if (stopAtRedirect) {
                catchRedirect();
            }
            checkDeclaredLength();
        });
        QObject::connect(reply, &QNetworkReply::readyRead, reply, [this] { onData(); });
        QObject::connect(reply, &QNetworkReply::finished, reply, [this] { stopTimers(); });
        if (settings.connectTimeout.count() > 0) {
            _connectTimer.start(settings.connectTimeout);
        }
        if (settings.deadline.count() > 0) {
            _deadlineTimer.start(
                std::chrono::milliseconds(std::max<qint64>(0, deadline.remainingTime())));
        }
        if (settings.stallWindow.count() > 0) {
            _marks.append(0);
            _stallTimer.start(settings.stallWindow / kStallSteps);
        }
        reply->setReadBufferSize(kReplyBuffer);
    }

    const std::optional<Failure>& failure() const { return _failure; }
    const std::optional<Redirect>& redirect() const { return _redirect; }

    // Counts `bytes` more of the body. False once the body has grown over its bound: the
    // exchange then fails and the caller drops what it holds.
    bool take(qint64 bytes) {
        _received += bytes;
        if (_received > _settings.maxBodyBytes) {
            fail(RequestError::Kind::badResponse,
                 tooLargeText(_reply->url(), _settings.maxBodyBytes), false);
            return false;
        }
        return !_failure;
    }

private:
    void onData() {
        _connectTimer.stop();
        if (_settings.receiveTimeout.count() > 0 && !_failure) {
            _receiveTimer.start(_settings.receiveTimeout);
        }
    }

    void stopTimers() {
        for (QTimer* timer : {&_connectTimer, &_receiveTimer, &_deadlineTimer, &_stallTimer}) {
            timer->stop();
        }
    }

    // Records the first failure and ends the reply. Not from inside the reply's own signal: the
    // waiting coroutine resumes on the abort and destroys this watch.
    void fail(RequestError::Kind kind, const QString& message, bool keepsHead = true) {
        if (_failure || _redirect) {
            return;
        }
        _failure = Failure{kind, message, keepsHead};
        stopTimers();
        QMetaObject::invokeMethod(_reply, &QNetworkReply::abort, Qt::QueuedConnection);
    }

    void checkDeclaredLength() {
        if (_redirect || _failure || !hasStatus(_reply)) {
            return;
        }
        const QVariant length = _reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > _settings.maxBodyBytes) {
            fail(RequestError::Kind::badResponse,
                 tooLargeText(_reply->url(), _settings.maxBodyBytes), false);
        }
    }

    void catchRedirect() {
        if (_redirect || _failure || !hasStatus(_reply)) {
            return;
        }
        const int status = _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray location = _reply->rawHeader("location");
        if (!isRedirectStatus(status) || location.isEmpty()) {
            return;  // a 3xx without a target is an ordinary failed status
        }
        _redirect = Redirect{QString::fromUtf8(location), responseHead(_reply)};
        _receiveTimer.stop();
        _stallTimer.stop();
        QMetaObject::invokeMethod(_reply, &QNetworkReply::abort, Qt::QueuedConnection);
    }

    QNetworkReply* _reply;
    HttpSettings _settings;
    QTimer _connectTimer;
    QTimer _receiveTimer;
    QTimer _deadlineTimer;
    QTimer _stallTimer;
    bool _sent = false;
    static constexpr int kStallSteps = 6;
    qint64 _received = 0;
    QList<qint64> _marks;  // bytes received at each step of the stall window, oldest first
    std::optional<Failure> _failure;
    std::optional<Redirect> _redirect;
};

// Network-level failures are the codes below 100; the others are HTTP statuses that Qt maps.
bool isTransportError(QNetworkReply::NetworkError error) {
    return error != QNetworkReply::NoError && error < 100;
}

RequestError::Kind kindOf(QNetworkReply::NetworkError error) {
    switch (error) {
        case QNetworkReply::SslHandshakeFailedError:
            return RequestError::Kind::badCertificate;
        case QNetworkReply::TimeoutError:
            return RequestError::Kind::connectionTimeout;
        case QNetworkReply::OperationCanceledError:
            return RequestError::Kind::cancel;
        case QNetworkReply::ConnectionRefusedError:
        case QNetworkReply::RemoteHostClosedError:
        case QNetworkReply::HostNotFoundError:
        case QNetworkReply::TemporaryNetworkFailureError:
        case QNetworkReply::NetworkSessionFailedError:
        case QNetworkReply::UnknownNetworkError:
        case QNetworkReply::ProxyConnectionRefusedError:
        case QNetworkReply::ProxyConnectionClosedError:
        case QNetworkReply::ProxyNotFoundError:
        case QNetworkReply::ProxyTimeoutError:
            return RequestError::Kind::connectionError;
        default:
            return RequestError::Kind::unknown;
    }
}

// What went wrong, in words a user reads; Qt's own text follows as the technical reason.
QString transportText(QNetworkReply::NetworkError error) {
    switch (error) {
        case QNetworkReply::ConnectionRefusedError:
            return QStringLiteral("服务器拒绝连接");
        case QNetworkReply::RemoteHostClosedError:
            return QStringLiteral("连接被服务器中断");
        case QNetworkReply::HostNotFoundError:
            return QStringLiteral("找不到服务器");
        case QNetworkReply::TimeoutError:
            return QStringLiteral("连接超时");
        case QNetworkReply::OperationCanceledError:
            return QStringLiteral("请求已取消");
        case QNetworkReply::SslHandshakeFailedError:
            return QStringLiteral("安全连接（TLS）建立失败");
        case QNetworkReply::ProxyConnectionRefusedError:
        case QNetworkReply::ProxyConnectionClosedError:
        case QNetworkReply::ProxyNotFoundError:
        case QNetworkReply::ProxyTimeoutError:
        case QNetworkReply::ProxyAuthenticationRequiredError:
            return QStringLiteral("代理连接失败");
        default:
            return QStringLiteral("网络请求失败");
    }
}

// Turns a finished reply into a failure, or nothing when it is a complete 2xx response.
std::optional<RequestError> failureOf(QNetworkReply* reply, const ReplyWatch& watch,
                                      const QByteArray& body) {
    if (const auto& failure = watch.failure()) {
        std::optional<HttpResponse> partial;
        if (failure->keepsHead && hasStatus(reply)) {
            partial = responseHead(reply);
        }
        return RequestError(failure->kind, failure->message, partial);
    }
    const auto error = reply->error();
    if (isTransportError(error) || !hasStatus(reply)) {
        std::optional<HttpResponse> partial;
        if (hasStatus(reply)) {
            partial = responseHead(reply);
            partial->body = body;
        }
        // Qt's texts may name the whole address.
        return RequestError(
            error == QNetworkReply::NoError ? RequestError::Kind::unknown : kindOf(error),
            QStringLiteral("%1（%2）")
                .arg(transportText(error), redactedIn(reply->errorString(), reply->url())),
            partial);
    }
    HttpResponse response = responseHead(reply);
    response.body = body;
    if (!response.isSuccess()) {
        const QString reason = response.statusMessage.isEmpty()
                                   ? QString()
                                   : QLatin1Char(' ') + response.statusMessage;
        const QString message = QStringLiteral("服务器返回错误状态（HTTP %1%2：%3）")
                                    .arg(response.statusCode)
                                    .arg(reason, redactedUrl(reply->url()));
        return RequestError(RequestError::Kind::badResponse, message, std::move(response));
    }
    return std::nullopt;
}

QDeadlineTimer deadlineOf(const HttpSettings& settings) {
    return settings.deadline.count() > 0 ? QDeadlineTimer(settings.deadline, Qt::PreciseTimer)
                                         : QDeadlineTimer(QDeadlineTimer::Forever);
}

QString proxyKey(const QNetworkProxy& proxy) {
    return QStringLiteral("%1 %2:%3").arg(proxy.type()).arg(proxy.hostName()).arg(proxy.port());
}

}  // namespace

qint64 announcedTotal(const HttpResponse& response) {
    if (const auto encoding = response.header("content-encoding")) {
        const QByteArray value = encoding->trimmed().toLower();
        if (value == "gzip" || value == "deflate" || value == "compress") {
            return -1;
        }
    }
    const auto length = response.header("content-length");
    if (!length) {
        return -1;
    }
    bool ok = false;
    const qint64 total = length->trimmed().toLongLong(&ok);
    return ok && total >= 0 ? total : -1;
}

HttpClient::HttpClient(QObject* parent)
    : QObject(parent), _manager(new QNetworkAccessManager(this)) {
    _manager->setTransferTimeout(0);
    // Redirects are followed here, one reply per hop, so that each hop's headers stay its own and
    // our limits apply.
    _manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    _manager->setProxyFactory(new LoopbackDirectProxyFactory);
}

HttpClient::~HttpClient() = default;

QNetworkAccessManager* HttpClient::managerFor(const HttpSettings& settings) {
    if (!settings.proxy) {
        return _manager;
    }
    const QString key = proxyKey(*settings.proxy);
    QNetworkAccessManager*& manager = _proxied[key];
    if (manager == nullptr) {
        manager = new QNetworkAccessManager(this);
        manager->setTransferTimeout(0);
        manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        manager->setProxy(*settings.proxy);
    }
    return manager;
}

QString HttpClient::encodeSegment(const QString& segment) {
    return QString::fromLatin1(QUrl::toPercentEncoding(segment));
}

QNetworkRequest HttpClient::makeRequest(const HttpSettings& settings, const QUrl& url) const {
    QNetworkRequest request(url);
    for (const auto& [name, value] : settings.headers) {
        request.setRawHeader(name, value);
    }
    request.setTransferTimeout(0);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    return request;
}

QCoro::Task<HttpResponse> HttpClient::send(HttpSettings settings, QByteArray method, QUrl url,
                                           std::optional<QByteArray> jsonBody) {
    // Only a GET is repeated at the new address: a body is never sent on somewhere else.
    const bool followsRedirects = method == "GET";
    const QDeadlineTimer deadline = deadlineOf(settings);
    for (int redirects = 0;; ++redirects) {
        QNetworkRequest request = makeRequest(settings, url);
        if (jsonBody) {
            request.setHeader(QNetworkRequest::ContentTypeHeader,
                              QByteArrayLiteral("application/json"));
        }
        QNetworkAccessManager* manager = managerFor(settings);
        // Without a body, no empty upload device: Qt then never reports the request as sent.
        ReplyPtr reply(jsonBody ? manager->sendCustomRequest(request, method, *jsonBody)
                                : manager->sendCustomRequest(request, method));
        ReplyWatch watch(reply.get(), settings, deadline, followsRedirects);
        QByteArray body;
        const auto collect = [&body, &watch, raw = reply.get()] {
            if (!raw->isOpen() || watch.failure() || watch.redirect()) {
                return;
            }
            const QByteArray chunk = raw->readAll();
            if (!watch.take(chunk.size())) {
                body = QByteArray();  // over the bound: nothing of it is kept
                return;
            }
            body += chunk;
        };
        QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), collect);
        if (!reply->isFinished()) {
            co_await qCoro(reply.get()).waitForFinished();
        }
        if (const auto& redirect = watch.redirect()) {
            const QUrl next = followRedirect(url, redirect->location, redirects, redirect->head);
            settings = settingsForHop(std::move(settings), url, next);
            url = next;
            continue;
        }
        collect();  // an aborted reply is closed
        if (auto failure = failureOf(reply.get(), watch, body)) {
            throw *failure;
        }
        HttpResponse response = responseHead(reply.get());
        response.body = std::move(body);
        co_return response;
    }
}

QCoro::Task<HttpResponse> HttpClient::download(HttpSettings settings, QUrl url, QString savePath,
                                               Progress onProgress) {
    requireHttpUrl(url);
    const QFileInfo target(savePath);
    if (target.fileName().isEmpty()) {
        throw RequestError(RequestError::Kind::unknown,
                           QStringLiteral("没有保存下载内容的文件名（%1）").arg(redactedUrl(url)));
    }
    const QDeadlineTimer deadline = deadlineOf(settings);
    for (int redirects = 0;; ++redirects) {
        ReplyPtr reply(managerFor(settings)->get(makeRequest(settings, url)));
        ReplyWatch watch(reply.get(), settings, deadline, true);

        // The body goes to a temporary file beside the target, which replaces the target only
        // once the whole body has arrived: a failed download leaves an old file as it was.
        std::unique_ptr<QSaveFile> file;
        QString fileError;
        QByteArray errorBody;  // an error status: its body is kept for the caller
        bool errorStatus = false;
        qint64 received = 0;
        qint64 total = -1;
        bool headersSeen = false;
        const auto pump = [&] {
            QNetworkReply* raw = reply.get();
            if (watch.redirect() || watch.failure() || !fileError.isEmpty()) {
                return;  // nothing of a redirect or of a failed reply is written
            }
            if (!headersSeen) {
                if (!hasStatus(raw)) {
                    return;
                }
                headersSeen = true;
                const HttpResponse head = responseHead(raw);
                errorStatus = !head.isSuccess() || isTransportError(raw->error());
                if (!errorStatus) {
                    total = announcedTotal(head);
                    if (!QDir().mkpath(target.absolutePath())) {
                        fileError =
                            QStringLiteral("无法创建文件夹（%1）").arg(target.absolutePath());
                        raw->abort();
                        return;
                    }
                    file = std::make_unique<QSaveFile>(target.absoluteFilePath());
                    if (!file->open(QIODevice::WriteOnly)) {
                        fileError = QStringLiteral("无法写入文件（%1：%2）")
                                        .arg(target.absoluteFilePath(), file->errorString());
                        file.reset();
                        raw->abort();
                        return;
                    }
                }
            }
            if (!raw->isOpen()) {
                return;
            }
            const QByteArray chunk = raw->readAll();
            if (chunk.isEmpty()) {
                return;
            }
            if (!watch.take(chunk.size())) {
                errorBody = QByteArray();
                if (file) {
                    file->cancelWriting();
                }
                return;
            }
            if (errorStatus) {
                errorBody += chunk;  // nothing is written for an error status
                return;
            }
            if (file->write(chunk) != chunk.size()) {
                fileError = QStringLiteral("无法写入文件（%1：%2）")
                                .arg(target.absoluteFilePath(), file->errorString());
                file->cancelWriting();
                raw->abort();
                return;
            }
            received += chunk.size();
            if (onProgress) {
                onProgress(received, total);
            }
        };
        QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, reply.get(), pump);
        QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), pump);
        if (!reply->isFinished()) {
            co_await qCoro(reply.get()).waitForFinished();
        }
        if (const auto& redirect = watch.redirect()) {
            const QUrl next = followRedirect(url, redirect->location, redirects, redirect->head);
            settings = settingsForHop(std::move(settings), url, next);
            url = next;
            continue;
        }
        pump();
        if (!fileError.isEmpty()) {
            throw RequestError(RequestError::Kind::unknown, fileError);
        }
        if (auto failure = failureOf(reply.get(), watch, errorBody)) {
            if (file) {
                file->cancelWriting();
            }
            throw *failure;
        }
        if (!file) {
            // A 2xx reply whose headers never came through pump(): nothing to save.
            throw RequestError(RequestError::Kind::unknown,
                               QStringLiteral("没有收到响应内容（%1）").arg(redactedUrl(url)));
        }
        if (!file->commit()) {
            throw RequestError(RequestError::Kind::unknown,
                               QStringLiteral("无法保存文件（%1：%2）")
                                   .arg(target.absoluteFilePath(), file->errorString()));
        }
        co_return responseHead(reply.get());
    }
}
