/*
 * Runs HTTP requests as coroutines and turns each outcome into an HttpResponse or a thrown
 * RequestError. send() and download() share one loop shape: a hop creates a reply, puts a
 * ReplyWatch on it for time-outs and redirects, waits for the end, then either moves on through
 * followRedirect() and settingsForHop() or lets failureOf() judge the result. send() gathers the
 * body in memory, while download() writes it to disk as it arrives. The redirect check comes
 * first, because the watch aborts such a reply and failureOf() would take that for a cancelled
 * request.
 */
#include "app/source/request_client.h"

#include <qcoro/qcoronetworkreply.h>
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

// Disconnects before aborting, because abort() emits signals and the connected lambdas refer to a
// watch and locals that are already destroyed by then. Deletion is deferred, since the reply may
// still be in the middle of emitting a signal.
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

// Copies what is known before the body; the body stays empty for the caller to fill. Without an
// HTTP status the code is 0, so callers that care ask hasStatus() first.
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

struct Redirect {
    QString location;
    HttpResponse head;
};

// Arms the connect and receive time-outs on one reply. When one fires, it remembers which and
// aborts the reply; the caller turns the abort into the right error kind. When redirects are
// followed, a redirect's head is kept and the reply aborted at once: its body is never read.
class ReplyWatch {
public:
    // The lambdas hold `this`, so the watch must stay alive while the reply's signals are
    // connected. Both callers declare it after the reply and before connecting their own slots, so
    // that its handlers run first.
    ReplyWatch(QNetworkReply* reply, const HttpSettings& settings, bool stopAtRedirect)
        : _receiveTimeout(settings.receiveTimeout) {
        _connectTimer.setSingleShot(true);
        _receiveTimer.setSingleShot(true);
        QObject::connect(&_connectTimer, &QTimer::timeout, reply, [this, reply] {
            // Recorded before the abort, which emits finished() and may resume the waiting
            // coroutine; that coroutine reads fired() to tell a time-out from a cancel.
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
        // Arriving data also ends the connect phase. Each arrival starts the receive timer afresh,
        // so the limit is on silence and not on the whole transfer: with 10000 ms, a chunk every 9
        // seconds can go on for hours.
        const auto onData = [this] {
            _connectTimer.stop();
            restartReceive();
        };
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply,
                         [this, reply, stopAtRedirect, onData] {
                             onData();
                             if (stopAtRedirect) {
                                 catchRedirect(reply);
                             }
                         });
        QObject::connect(reply, &QNetworkReply::readyRead, reply, onData);
        QObject::connect(reply, &QNetworkReply::finished, reply, [this] {
            _connectTimer.stop();
            _receiveTimer.stop();
        });
        if (settings.connectTimeout.count() > 0) {
            _connectTimer.start(settings.connectTimeout);
        }
    }

    std::optional<RequestError::Kind> fired() const { return _fired; }
    const std::optional<Redirect>& redirect() const { return _redirect; }

private:
    void restartReceive() {
        if (_receiveTimeout.count() > 0) {
            _receiveTimer.start(_receiveTimeout);
        }
    }

    void catchRedirect(QNetworkReply* reply) {
        // metaDataChanged can come more than once, so only the first redirect is kept; without a
        // status there is nothing to judge yet.
        if (_redirect || !hasStatus(reply)) {
            return;
        }
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray location = reply->rawHeader("location");
        if (!isRedirectStatus(status) || location.isEmpty()) {
            return;  // a 3xx without a target is an ordinary failed status
        }
        _redirect = Redirect{QString::fromUtf8(location), responseHead(reply)};
        // The abort below is queued, so the timer is stopped now to keep it from recording a
        // time-out in between.
        _receiveTimer.stop();
        // Not from inside the reply's own signal: the waiting coroutine resumes on the abort.
        QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
    }

    std::chrono::milliseconds _receiveTimeout;
    QTimer _connectTimer;
    QTimer _receiveTimer;
    std::optional<RequestError::Kind> _fired;
    std::optional<Redirect> _redirect;
};

// Network-level failures are the codes below 100; the others are HTTP statuses that Qt maps.
bool isTransportError(QNetworkReply::NetworkError error) {
    return error != QNetworkReply::NoError && error < 100;
}

// Time-outs raised by ReplyWatch do not reach this switch, since failureOf() handles them first.
// TimeoutError here is one reported by the network layer itself, and OperationCanceledError is an
// abort that no timer caused.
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
    // Both values go in with one call, which fills the markers in a single pass, so marker-like
    // text inside the address is left alone.
    return what.arg(redactedUrl(url), QString::number(limit.count()));
}

// Turns a finished reply into a failure, or nothing when it is a complete 2xx response.
std::optional<RequestError> failureOf(QNetworkReply* reply, const ReplyWatch& watch,
                                      const HttpSettings& settings, const QByteArray& body) {
    // Must be tested before reply->error(), which shows the watch's own abort as a plain cancel.
    // The response is attached only if a status had arrived before the time-out.
    if (const auto fired = watch.fired()) {
        const auto limit = *fired == RequestError::Kind::connectionTimeout
                               ? settings.connectTimeout
                               : settings.receiveTimeout;
        std::optional<HttpResponse> partial;
        if (hasStatus(reply)) {
            partial = responseHead(reply);
        }
        return RequestError(*fired, timeoutMessage(*fired, reply->url(), limit), partial);
    }
    const auto error = reply->error();
    // A transport error counts even when a 200 was received, because the connection may have
    // broken partway through the body. A reply that reports no error but has no HTTP status is a
    // failure too, of kind unknown.
    if (isTransportError(error) || !hasStatus(reply)) {
        std::optional<HttpResponse> partial;
        if (hasStatus(reply)) {
            partial = responseHead(reply);
            partial->body = body;
        }
        // Qt's texts may name the whole address.
        return RequestError(
            error == QNetworkReply::NoError ? RequestError::Kind::unknown : kindOf(error),
            redactedIn(reply->errorString(), reply->url()), partial);
    }
    HttpResponse response = responseHead(reply);
    response.body = body;
    // Statuses such as 404 or 500 end up here, since Qt's codes for them are not transport errors.
    // The body goes along so that the caller can read the server's explanation.
    if (!response.isSuccess()) {
        const QString message = QStringLiteral("The request to %1 failed with status %2 %3")
                                    .arg(redactedUrl(reply->url()))
                                    .arg(response.statusCode)
                                    .arg(response.statusMessage);
        return RequestError(RequestError::Kind::badResponse, message, std::move(response));
    }
    return std::nullopt;
}

bool sameOrigin(const QUrl& a, const QUrl& b) {
    const auto defaultPort = [](const QUrl& url) {
        // Fills in the scheme's default port, so an https address without a port equals the same
        // one with :443, while :8443 is a different origin.
        return url.port(url.scheme().toLower() == QLatin1String("https") ? 443 : 80);
    };
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && defaultPort(a) == defaultPort(b);
}

// The settings of the next hop: credentials given for one origin never travel to another.
HttpSettings settingsForHop(HttpSettings settings, const QUrl& from, const QUrl& to) {
    // The callers keep the returned settings for later hops, so credentials dropped here stay
    // dropped even if a later redirect leads back to the first origin.
    if (!sameOrigin(from, to)) {
        settings.headers.removeIf([](const QPair<QByteArray, QByteArray>& header) {
            return header.first.compare("authorization", Qt::CaseInsensitive) == 0 ||
                   header.first.compare("cookie", Qt::CaseInsensitive) == 0;
        });
    }
    return settings;
}

bool isHttpScheme(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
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
    // toLongLong() gives 0 for text that is not a number, so `ok` separates that from a real
    // length of 0: "2048" gives 2048, while "abc" and "-5" give -1.
    return ok && total >= 0 ? total : -1;
}

void requireHttpUrl(const QUrl& url) {
    if (!isHttpScheme(url)) {
        throw RequestError(RequestError::Kind::unknown,
                           QStringLiteral("Only http and https addresses can be downloaded: %1")
                               .arg(redactedUrl(url)));
    }
    // A right scheme is not enough: an address with an empty host passes the first test and is
    // refused here.
    if (!url.isValid() || url.host().isEmpty()) {
        throw RequestError(
            RequestError::Kind::unknown,
            QStringLiteral("Not a valid http or https address: %1").arg(redactedUrl(url)));
    }
}

QUrl parseHttpUrl(const QString& text) {
    const QUrl url(text.trimmed(), QUrl::TolerantMode);
    requireHttpUrl(url);
    return url;
}

QUrl followRedirect(const QUrl& from, const QString& location, int redirectsSoFar,
                    const HttpResponse& redirect) {
    // The count covers hops already followed: calls with 0 to 4 pass and the one with 5 throws, so
    // five redirects are followed and the sixth is refused.
    if (redirectsSoFar >= HttpClient::maxRedirects) {
        throw RequestError(RequestError::Kind::badResponse,
                           QStringLiteral("Too many redirects (more than %1), the last from %2")
                               .arg(HttpClient::maxRedirects)
                               .arg(redactedUrl(from)),
                           redirect);
    }
    // Resolved against the address of the current hop, not the first one. From path /a/b, a
    // location of "c" leads to /a/c and "/c" leads to /c on the same host.
    const QUrl to = from.resolved(QUrl(location.trimmed(), QUrl::TolerantMode));
    if (!isHttpScheme(to) || !to.isValid() || to.host().isEmpty()) {
        throw RequestError(
            RequestError::Kind::badResponse,
            QStringLiteral("%1 redirects to an address that is not http or https: %2")
                .arg(redactedUrl(from), redactedUrl(to)),
            redirect);
    }
    if (from.scheme().toLower() == QLatin1String("https") &&
        to.scheme().toLower() == QLatin1String("http")) {
        throw RequestError(RequestError::Kind::badResponse,
                           QStringLiteral("Refused a redirect from https to http: %1 to %2")
                               .arg(redactedUrl(from), redactedUrl(to)),
                           redirect);
    }
    return to;
}

QUrl HttpSettings::url(const QString& encodedPath,
                       const QList<QPair<QString, QString>>& query) const {
    QUrl result = baseUrl;
    // The path is read encoded and set back in tolerant mode, so existing escapes such as %2F
    // survive; decoded mode would turn their "%" into %25. One of two meeting slashes is dropped:
    // "/api/" plus "/user" gives "/api/user".
    QString path = result.path(QUrl::FullyEncoded);
    if (path.endsWith(QLatin1Char('/')) && encodedPath.startsWith(QLatin1Char('/'))) {
        path.chop(1);
    }
    result.setPath(path + encodedPath, QUrl::TolerantMode);
    if (!query.isEmpty()) {
        QStringList parts;
        for (const auto& [key, value] : query) {
            // Keys and values are encoded before joining, so "a&b" becomes a%26b and cannot split
            // the query. A non-empty list replaces any query the base URL has; an empty list
            // leaves that one in place.
            parts.append(QString::fromLatin1(QUrl::toPercentEncoding(key)) + QLatin1Char('=') +
                         QString::fromLatin1(QUrl::toPercentEncoding(value)));
        }
        result.setQuery(parts.join(QLatin1Char('&')), QUrl::TolerantMode);
    }
    return result;
}

HttpClient::HttpClient(QObject* parent)
    : QObject(parent), _manager(new QNetworkAccessManager(this)) {
    // Turns off Qt's own transfer time-out, which would abort replies without ReplyWatch knowing
    // and so be reported as a cancel.
    _manager->setTransferTimeout(0);
    // Redirects are followed here, one reply per hop, so that each hop's headers stay its own and
    // our limits apply.
    _manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    // The manager takes ownership of the factory.
    _manager->setProxyFactory(new LoopbackDirectProxyFactory);
}

HttpClient::~HttpClient() = default;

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

// The parameters are taken by value because the coroutine's frame must own them across the wait,
// and the loop rewrites `settings` and `url` from hop to hop.
QCoro::Task<HttpResponse> HttpClient::send(HttpSettings settings, QByteArray method, QUrl url,
                                           std::optional<QByteArray> jsonBody) {
    // Only a GET is repeated at the new address: a body is never sent on somewhere else.
    const bool followsRedirects = method == "GET";
    for (int redirects = 0;; ++redirects) {
        QNetworkRequest request = makeRequest(settings, url);
        if (jsonBody) {
            // Set after makeRequest() has applied the settings' headers, so it replaces a content
            // type given there.
            request.setHeader(QNetworkRequest::ContentTypeHeader,
                              QByteArrayLiteral("application/json"));
        }
        // Without a body, no empty upload device: Qt then never reports the request as sent.
        ReplyPtr reply(jsonBody ? _manager->sendCustomRequest(request, method, *jsonBody)
                                : _manager->sendCustomRequest(request, method));
        ReplyWatch watch(reply.get(), settings, followsRedirects);
        QByteArray body;
        // The body is collected while it arrives, because an abort closes the reply and unread
        // bytes could not be fetched afterwards.
        QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(),
                         [&body, raw = reply.get()] {
                             if (raw->isOpen()) {
                                 body += raw->readAll();
                             }
                         });
        // A reply that is already finished will not emit finished() again, so it is not waited
        // for.
        if (!reply->isFinished()) {
            co_await qCoro(reply.get()).waitForFinished();
        }
        if (const auto& redirect = watch.redirect()) {
            const QUrl next = followRedirect(url, redirect->location, redirects, redirect->head);
            // `url` must still be the old address here, as the origins of both hops are compared;
            // it is advanced only afterwards.
            settings = settingsForHop(std::move(settings), url, next);
            url = next;
            continue;
        }
        if (reply->isOpen()) {  // an aborted reply is closed
            body += reply->readAll();
        }
        if (auto failure = failureOf(reply.get(), watch, settings, body)) {
            throw *failure;
        }
        HttpResponse response = responseHead(reply.get());
        response.body = std::move(body);
        co_return response;
    }
}

QCoro::Task<HttpResponse> HttpClient::download(HttpSettings settings, QUrl url, QString savePath,
                                               Progress onProgress) {
    // Checks the first address only; the targets of later hops are checked by followRedirect().
    requireHttpUrl(url);
    const QFileInfo target(savePath);
    if (target.fileName().isEmpty()) {
        throw RequestError(RequestError::Kind::unknown,
                           QStringLiteral("No file name to save %1 to").arg(redactedUrl(url)));
    }
    for (int redirects = 0;; ++redirects) {
        ReplyPtr reply(_manager->get(makeRequest(settings, url)));
        ReplyWatch watch(reply.get(), settings, true);

        // The body goes to a temporary file beside the target, which replaces the target only
        // once the whole body has arrived: a failed download leaves an old file as it was.
        std::unique_ptr<QSaveFile> file;
        QString fileError;
        qint64 received = 0;
        qint64 total = -1;
        bool headersSeen = false;
        // Runs on new headers, on new data and once more after the reply has finished. The first
        // call that sees a status decides whether a file is opened; later calls only append to it.
        const auto pump = [&] {
            QNetworkReply* raw = reply.get();
            if (watch.redirect()) {
                return;  // nothing of a redirect is written
            }
            if (!headersSeen) {
                if (!hasStatus(raw)) {
                    return;
                }
                // Set before the status is judged, so the head is examined once. For an error
                // status `file` stays null and later calls return early, which leaves the body
                // unread for `errorBody` below.
                headersSeen = true;
                const HttpResponse head = responseHead(raw);
                if (!head.isSuccess() || isTransportError(raw->error())) {
                    return;  // nothing is written for an error status
                }
                total = announcedTotal(head);
                if (!QDir().mkpath(target.absolutePath())) {
                    fileError =
                        QStringLiteral("Cannot create the folder %1").arg(target.absolutePath());
                    // The abort ends the wait; `fileError`, set just before, tells the code after
                    // it that the disk and not the network failed.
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
            if (!file || !raw->isOpen()) {
                return;
            }
            const QByteArray chunk = raw->readAll();
            if (chunk.isEmpty()) {
                return;
            }
            // A short write counts as a failure as much as an error does. cancelWriting() keeps
            // the partial file from ever replacing the target.
            if (file->write(chunk) != chunk.size()) {
                fileError = QStringLiteral("Cannot write %1: %2")
                                .arg(target.absoluteFilePath(), file->errorString());
                file->cancelWriting();
                raw->abort();
                return;
            }
            received += chunk.size();
            if (onProgress) {
                // With 10000 bytes announced and 4096 written so far, this reports (4096, 10000);
                // the total is -1 when it is not known.
                onProgress(received, total);
            }
        };
        // Connected after the watch's own handlers, and Qt calls slots in connection order, so a
        // redirect is already noted when pump() looks for it.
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
        if (fileError.isEmpty()) {
            // Takes data still buffered when the reply finished, and does all the work for a reply
            // that was finished before the wait.
            pump();
        }
        // Tested before failureOf(), which would report the abort made by pump() as a cancelled
        // request.
        if (!fileError.isEmpty()) {
            throw RequestError(RequestError::Kind::unknown, fileError);
        }
        QByteArray errorBody;
        if (!file && reply->isOpen()) {
            errorBody = reply->readAll();  // an error status: keep its body for the caller
        }
        if (auto failure = failureOf(reply.get(), watch, settings, errorBody)) {
            if (file) {
                file->cancelWriting();
            }
            throw *failure;
        }
        if (!file) {
            // A 2xx reply whose headers never came through pump(): nothing to save.
            throw RequestError(RequestError::Kind::unknown,
                               QStringLiteral("No body received from %1").arg(redactedUrl(url)));
        }
        // Only this step moves the temporary file over the target. A 2xx reply with an empty body
        // also gets here with an open file and leaves an empty target.
        if (!file->commit()) {
            throw RequestError(RequestError::Kind::unknown,
                               QStringLiteral("Cannot save %1: %2")
                                   .arg(target.absoluteFilePath(), file->errorString()));
        }
        // The returned response has an empty `body`, as the content is in the saved file.
        co_return responseHead(reply.get());
    }
}
