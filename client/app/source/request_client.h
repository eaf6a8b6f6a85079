// One HTTP client on Qt's network stack with its own base URL, default headers and the two
// time-outs that QNetworkAccessManager does not have: connect (the request is not sent within
// N ms) and receive (no byte arrives for N ms once the request is out). Each call gives one
// HttpResponse or throws one RequestError.
#pragma once

#include "app/source/request_error.h"

#include <qcoro/qcorotask.h>
#include <QObject>
#include <QPointer>
#include <QUrlQuery>

#include <chrono>
#include <functional>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

struct HttpClientOptions {
    QUrl baseUrl;  // empty: every call passes an absolute URL
    QList<QPair<QByteArray, QByteArray>> headers;
    std::chrono::milliseconds connectTimeout{0};  // 0: none
    std::chrono::milliseconds receiveTimeout{0};  // 0: none
    bool useProxy = true;  // false for the loopback controller: never route it through a proxy
};

class HttpClient : public QObject {
    Q_OBJECT

public:
    using Progress = std::function<void(qint64 received, qint64 total)>;

    explicit HttpClient(HttpClientOptions options, QObject* parent = nullptr);
    ~HttpClient() override;

    const HttpClientOptions& options() const { return _options; }

    // The base URL followed by `encodedPath` (already percent-encoded) and the query, whose
    // values are percent-encoded here, in the given order.
    QUrl url(const QString& encodedPath, const QList<QPair<QString, QString>>& query = {}) const;

    // Sends `method` to `url`. A body is sent as JSON. Fails on a status outside 200-299.
    QCoro::Task<HttpResponse> send(QByteArray method, QUrl url,
                                   std::optional<QByteArray> jsonBody = std::nullopt);

    // Streams the body of a GET of `url` into `savePath`. The old file (if any) stays untouched
    // until the whole body has arrived; only http and https addresses are fetched.
    QCoro::Task<HttpResponse> download(QUrl url, QString savePath, Progress onProgress = {});

    // Percent-encodes one path segment: every character outside the unreserved set, so a name
    // with "/", "?", "#" or "%" stays one segment.
    static QString encodeSegment(const QString& segment);

private:
    QNetworkRequest makeRequest(const QUrl& url) const;

    HttpClientOptions _options;
    QNetworkAccessManager* _manager;
};

// The total announced for a download: content-length, or -1 when it is missing or the body is
// compressed in transfer (the received count then counts decoded bytes).
qint64 announcedTotal(const HttpResponse& headersOnly);

// Throws a RequestError when `url` is not an http or https address.
void requireHttpUrl(const QUrl& url);
