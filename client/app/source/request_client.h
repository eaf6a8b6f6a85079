// The client's one HTTP client: one QNetworkAccessManager for every request of the process, with
// the settings of each kind of request (base URL, headers, time-outs) passed per call. It adds
// what QNetworkAccessManager does not have: a connect time-out (the request is not sent within
// N ms), a receive time-out (no byte arrives for N ms once the request is out) and redirects
// followed one hop at a time under our own rules. Each call gives one HttpResponse or throws one
// RequestError.
#pragma once

#include "app/source/request_error.h"

#include <qcoro/qcorotask.h>
#include <QObject>
#include <QUrlQuery>

#include <chrono>
#include <functional>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

// How one kind of request is made (the controller, plain downloads, the account API, ...).
struct HttpSettings {
    QUrl baseUrl;  // empty: every call passes an absolute URL
    QList<QPair<QByteArray, QByteArray>> headers;
    std::chrono::milliseconds connectTimeout{0};  // 0: none
    std::chrono::milliseconds receiveTimeout{0};  // 0: none

    // The base URL followed by `encodedPath` (already percent-encoded) and the query, whose
    // values are percent-encoded here, in the given order.
    QUrl url(const QString& encodedPath, const QList<QPair<QString, QString>>& query = {}) const;
};

class HttpClient : public QObject {
    Q_OBJECT

public:
    using Progress = std::function<void(qint64 received, qint64 total)>;

    // Redirects followed for one GET before it fails.
    static constexpr int maxRedirects = 5;

    explicit HttpClient(QObject* parent = nullptr);
    ~HttpClient() override;

    // Sends `method` to `url`. A body is sent as JSON. Fails on a status outside 200-299. A GET
    // follows redirects (see followRedirect); other methods fail on a redirect status.
    QCoro::Task<HttpResponse> send(HttpSettings settings, QByteArray method, QUrl url,
                                   std::optional<QByteArray> jsonBody = std::nullopt);

    // Streams the body of a GET of `url` into `savePath`, following redirects. The old file (if
    // any) stays untouched until the whole body has arrived; only http and https addresses are
    // fetched.
    QCoro::Task<HttpResponse> download(HttpSettings settings, QUrl url, QString savePath,
                                       Progress onProgress = {});

    // Percent-encodes one path segment: every character outside the unreserved set, so a name
    // with "/", "?", "#" or "%" stays one segment.
    static QString encodeSegment(const QString& segment);

private:
    QNetworkRequest makeRequest(const HttpSettings& settings, const QUrl& url) const;

    QNetworkAccessManager* _manager;
};

// The total announced for a download: content-length, or -1 when it is missing or the body is
// compressed in transfer (the received count then counts decoded bytes).
qint64 announcedTotal(const HttpResponse& headersOnly);

// Throws a RequestError when `url` is not an http or https address.
void requireHttpUrl(const QUrl& url);

// An address typed or pasted by a user or handed over by a server: surrounding blanks dropped,
// characters a URL cannot carry as they are (blank, "|", "{", non-ASCII letters, a lone "%")
// percent-encoded instead of refused. Throws a RequestError unless it is an http or https
// address.
QUrl parseHttpUrl(const QString& text);

// Where a redirect from `from` to `location` (the Location header, maybe relative) leads after
// `redirectsSoFar` earlier hops. Throws a RequestError after maxRedirects hops, for a target
// that is not http or https, and for a step down from https to http.
QUrl followRedirect(const QUrl& from, const QString& location, int redirectsSoFar,
                    const HttpResponse& redirect);
