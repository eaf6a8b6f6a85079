#include "app/source/request_client.h"

#include <qcoro/qcoronetworkreply.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QTimer>

#include <memory>

namespace {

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

// Arms the connect and receive time-outs on one reply. When one fires, it remembers which and
// aborts the reply; the caller turns the abort into the right error kind.
class ReplyWatch {
public:
    ReplyWatch(QNetworkReply* reply, std::chrono::milliseconds connectTimeout,
               std::chrono::milliseconds receiveTimeout)
        : _receiveTimeout(receiveTimeout) {
        _connectTimer.setSingleShot(true);
        _receiveTimer.setSingleShot(true);
        QObject::connect(&_connectTimer, &QTimer::timeout, reply, [this, reply] {
            _fired = RequestError::Kind::connectionTimeout;
            reply->abort();
        });
        QObject::connect(&_receiveTimer, &QTimer::timeout, reply, [this, reply] {
            _fired = RequestError::Kind::receiveTimeout;
            reply->abort();
        });
        // Connected and the request written: from here on only the receive time-out counts.
        QObject::connect(reply, &QNetworkReply::requestSent, reply, [this] {
            _connectTimer.stop();
            restartReceive();
        });
        const auto onData = [this] {
            _connectTimer.stop();
            restartReceive();
        };
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, onData);
        QObject::connect(reply, &QNetworkReply::readyRead, reply, onData);
        QObject::connect(reply, &QNetworkReply::finished, reply, [this] {
            _connectTimer.stop();
            _receiveTimer.stop();
        });
        if (connectTimeout.count() > 0) {
            _connectTimer.start(connectTimeout);
        }
    }

    std::optional<RequestError::Kind> fired() const { return _fired; }

private:
    void restartReceive() {
        if (_receiveTimeout.count() > 0) {
            _receiveTimer.start(_receiveTimeout);
        }
    }

    std::chrono::milliseconds _receiveTimeout;
    QTimer _connectTimer;
    QTimer _receiveTimer;
    std::optional<RequestError::Kind> _fired;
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

QString timeoutMessage(RequestError::Kind kind, const QUrl& url, std::chrono::milliseconds limit) {
    const QString what = kind == RequestError::Kind::connectionTimeout
                             ? QStringLiteral("The connection to %1 took longer than %2 ms")
                             : QStringLiteral("No data from %1 for %2 ms");
    return what.arg(url.toDisplayString(), QString::number(limit.count()));
}

// Turns a finished reply into a failure, or nothing when it is a complete 2xx response.
std::optional<RequestError> failureOf(QNetworkReply* reply, const ReplyWatch& watch,
                                      const HttpClientOptions& options, const QByteArray& body) {
    if (const auto fired = watch.fired()) {
        const auto limit = *fired == RequestError::Kind::connectionTimeout ? options.connectTimeout
                                                                           : options.receiveTimeout;
        std::optional<HttpResponse> partial;
        if (hasStatus(reply)) {
            partial = responseHead(reply);
        }
        return RequestError(*fired, timeoutMessage(*fired, reply->url(), limit), partial);
    }
    const auto error = reply->error();
    if (isTransportError(error) || !hasStatus(reply)) {
        std::optional<HttpResponse> partial;
        if (hasStatus(reply)) {
            partial = responseHead(reply);
            partial->body = body;
        }
        return RequestError(
            error == QNetworkReply::NoError ? RequestError::Kind::unknown : kindOf(error),
            reply->errorString(), partial);
    }
    HttpResponse response = responseHead(reply);
    response.body = body;
    if (!response.isSuccess()) {
        const QString message = QStringLiteral("The request to %1 failed with status %2 %3")
                                    .arg(reply->url().toDisplayString())
                                    .arg(response.statusCode)
                                    .arg(response.statusMessage);
        return RequestError(RequestError::Kind::badResponse, message, std::move(response));
    }
    return std::nullopt;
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

void requireHttpUrl(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        url.host().isEmpty()) {
        throw RequestError(RequestError::Kind::unknown,
                           QStringLiteral("Only http and https addresses can be downloaded: %1")
                               .arg(url.toDisplayString()));
    }
}

HttpClient::HttpClient(HttpClientOptions options, QObject* parent)
    : QObject(parent), _options(std::move(options)), _manager(new QNetworkAccessManager(this)) {
    _manager->setTransferTimeout(0);
    if (!_options.useProxy) {
        _manager->setProxy(QNetworkProxy::NoProxy);
    }
}

HttpClient::~HttpClient() = default;

QString HttpClient::encodeSegment(const QString& segment) {
    return QString::fromLatin1(QUrl::toPercentEncoding(segment));
}

QUrl HttpClient::url(const QString& encodedPath,
                     const QList<QPair<QString, QString>>& query) const {
    QUrl result = _options.baseUrl;
    QString path = result.path(QUrl::FullyEncoded);
    if (path.endsWith(QLatin1Char('/')) && encodedPath.startsWith(QLatin1Char('/'))) {
        path.chop(1);
    }
    result.setPath(path + encodedPath, QUrl::TolerantMode);
    if (!query.isEmpty()) {
        QStringList parts;
        for (const auto& [key, value] : query) {
            parts.append(QString::fromLatin1(QUrl::toPercentEncoding(key)) + QLatin1Char('=') +
                         QString::fromLatin1(QUrl::toPercentEncoding(value)));
        }
        result.setQuery(parts.join(QLatin1Char('&')), QUrl::TolerantMode);
    }
    return result;
}

QNetworkRequest HttpClient::makeRequest(const QUrl& url) const {
    QNetworkRequest request(url);
    for (const auto& [name, value] : _options.headers) {
        request.setRawHeader(name, value);
    }
    request.setTransferTimeout(0);
    return request;
}

QCoro::Task<HttpResponse> HttpClient::send(QByteArray method, QUrl url,
                                           std::optional<QByteArray> jsonBody) {
    QNetworkRequest request = makeRequest(url);
    if (jsonBody) {
        request.setHeader(QNetworkRequest::ContentTypeHeader,
                          QByteArrayLiteral("application/json"));
    }
    // Without a body, no empty upload device: Qt then never reports the request as sent.
    ReplyPtr reply(jsonBody ? _manager->sendCustomRequest(request, method, *jsonBody)
                            : _manager->sendCustomRequest(request, method));
    ReplyWatch watch(reply.get(), _options.connectTimeout, _options.receiveTimeout);
    QByteArray body;
    QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(),
                     [&body, raw = reply.get()] { body += raw->readAll(); });
    if (!reply->isFinished()) {
        co_await qCoro(reply.get()).waitForFinished();
    }
    body += reply->readAll();
    if (auto failure = failureOf(reply.get(), watch, _options, body)) {
        throw *failure;
    }
    HttpResponse response = responseHead(reply.get());
    response.body = std::move(body);
    co_return response;
}

QCoro::Task<HttpResponse> HttpClient::download(QUrl url, QString savePath, Progress onProgress) {
    requireHttpUrl(url);
    const QFileInfo target(savePath);
    if (target.fileName().isEmpty()) {
        throw RequestError(RequestError::Kind::unknown,
                           QStringLiteral("No file name to save %1 to").arg(url.toDisplayString()));
    }
    ReplyPtr reply(_manager->get(makeRequest(url)));
    ReplyWatch watch(reply.get(), _options.connectTimeout, _options.receiveTimeout);

    // The body goes to a temporary file beside the target, which replaces the target only
    // once the whole body has arrived: a failed download leaves an old file as it was.
    std::unique_ptr<QSaveFile> file;
    QString fileError;
    qint64 received = 0;
    qint64 total = -1;
    bool headersSeen = false;
    const auto pump = [&] {
        QNetworkReply* raw = reply.get();
        if (!headersSeen) {
            if (!hasStatus(raw)) {
                return;
            }
            headersSeen = true;
            const HttpResponse head = responseHead(raw);
            if (!head.isSuccess() || isTransportError(raw->error())) {
                return;  // nothing is written for an error status
            }
            total = announcedTotal(head);
            if (!QDir().mkpath(target.absolutePath())) {
                fileError =
                    QStringLiteral("Cannot create the folder %1").arg(target.absolutePath());
                raw->abort();
                return;
            }
            file = std::make_unique<QSaveFile>(target.absoluteFilePath());
            if (!file->open(QIODevice::WriteOnly)) {
                fileError = QStringLiteral("Cannot write %1: %2")
                                .arg(target.absoluteFilePath(), file->errorString());
                file.reset();
                raw->abort();
                return;
            }
        }
        if (!file) {
            return;
        }
        const QByteArray chunk = raw->readAll();
        if (chunk.isEmpty()) {
            return;
        }
        if (file->write(chunk) != chunk.size()) {
            fileError = QStringLiteral("Cannot write %1: %2")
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
    if (fileError.isEmpty()) {
        pump();
    }
    if (!fileError.isEmpty()) {
        throw RequestError(RequestError::Kind::unknown, fileError);
    }
    QByteArray errorBody;
    if (!file) {
        errorBody = reply->readAll();  // an error status: keep its body for the caller
    }
    if (auto failure = failureOf(reply.get(), watch, _options, errorBody)) {
        if (file) {
            file->cancelWriting();
        }
        throw *failure;
    }
    if (!file) {
        // A 2xx reply whose headers never came through pump(): nothing to save.
        throw RequestError(RequestError::Kind::unknown,
                           QStringLiteral("No body received from %1").arg(url.toDisplayString()));
    }
    if (!file->commit()) {
        throw RequestError(RequestError::Kind::unknown,
                           QStringLiteral("Cannot save %1: %2")
                               .arg(target.absoluteFilePath(), file->errorString()));
    }
    co_return responseHead(reply.get());
}
