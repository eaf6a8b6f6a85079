// The client's one HTTP client, with the settings of each kind of request (base URL, headers,
// time-outs, bounds) passed per call. Each exchange (request_transport.h) has a connect time-out
// (the request is not sent within N ms), a receive time-out (no byte arrives for N ms once the
// request is out), a deadline for the whole exchange however slowly the server trickles, a bound
// on the header block and on the body (declared or received), and a download ends when it
// stalls; redirects are followed one hop at a time under our own rules. Each call gives one
// HttpResponse or throws one RequestError, whose message is a Chinese sentence with the technical
// reason after it.
#pragma once

#include "app/source/request_error.h"
#include "app/utils/utils.h"

#include <qcoro/qcorotask.h>
#include <QNetworkProxy>
#include <QObject>
#include <QUrlQuery>

#include <chrono>
#include <functional>
#include <optional>

// How large a body of each kind may be. A reply over its bound ends the exchange at once: a
// broken or hostile server must not make the client hold hundreds of megabytes.
namespace HttpLimits {
inline constexpr qint64 MiB = 1 << 20;
// Account API, cloud configuration, release and address lookups: small JSON documents.
inline constexpr qint64 apiReply = 4 * MiB;
// The core's controller: its listings grow with the profile (thousands of proxies).
inline constexpr qint64 controllerReply = 32 * MiB;
// Subscription profiles: the core refuses to read a profile larger than this.
inline constexpr qint64 subscription = 16 * MiB;
// Country.mmdb: the country database is about 10 MB, a city database several times that.
inline constexpr qint64 geoIpDatabase = 128 * MiB;
// A download ends when fewer than stallBytes arrive within a stallWindow (a drip of a byte a
// second never trips a time-out between bytes).
inline constexpr qint64 stallBytes = 1024;
inline constexpr std::chrono::seconds stallWindow{30};
}  // namespace HttpLimits

// How one kind of request is made (the controller, plain downloads, the account API, ...).
struct HttpSettings {
    QUrl baseUrl;  // empty: every call passes an absolute URL
    QList<QPair<QByteArray, QByteArray>> headers;
    std::chrono::milliseconds connectTimeout{0};  // 0: none
    std::chrono::milliseconds receiveTimeout{0};  // between bytes; 0: none
    // The whole exchange (connect, headers, body, every redirect hop); 0: none.
    std::chrono::milliseconds deadline{0};
    // Largest body accepted, as declared by content-length or as received (after decoding).
    qint64 maxBodyBytes = HttpLimits::apiReply;
    // Downloads: the exchange ends when fewer than HttpLimits::stallBytes arrive in this long.
    std::chrono::milliseconds stallWindow{0};  // 0: no such check
    // The proxy this exchange goes through; unset: the application's (loopback always direct).
    std::optional<QNetworkProxy> proxy;

    // An API call: the given time-outs, the whole exchange bounded by their sum (what the two
    // time-outs promise a caller when the server answers at once), replies up to `maxBody`.
    static HttpSettings api(std::chrono::milliseconds connect, std::chrono::milliseconds receive,
                            qint64 maxBody = HttpLimits::apiReply);
    // A download: a stall ends it, however long it takes while data flows.
    static HttpSettings download(std::chrono::milliseconds connect, qint64 maxBody);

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
};

// The total announced for a download: content-length, or -1 when it is missing or the body is
// compressed in transfer (the received count then counts decoded bytes).
qint64 announcedTotal(const HttpResponse& headersOnly);

// Throws a RequestError when `url` is not an http or https address with a host.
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
// The settings of the hop from `from` to `to`: credentials given for one origin never travel to
// another.
HttpSettings settingsForHop(HttpSettings settings, const QUrl& from, const QUrl& to);
