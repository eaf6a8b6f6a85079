// The address rules of HttpClient: which addresses are fetched, where a redirect may lead, and
// what of a request's settings travels along it.
#include "app/source/request_client.h"

#include <QCoreApplication>

namespace {

bool isHttpScheme(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

// A missing port counts as the scheme's default: an https address without a port matches the same
// host with port 443, but not with port 8443.
bool sameOrigin(const QUrl& a, const QUrl& b) {
    const auto defaultPort = [](const QUrl& url) {
        return url.port(url.scheme().toLower() == QLatin1String("https") ? 443 : 80);
    };
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && defaultPort(a) == defaultPort(b);
}

}  // namespace

// Throws instead of returning a flag, so code after the call can rely on the address. The scheme
// test comes first to give the more exact message: an ftp address is refused for its scheme, while
// an http one that isHttpAddress turns down is reported as not valid.
void requireHttpUrl(const QUrl& url) {
    if (!isHttpScheme(url)) {
        throw RequestError(
            RequestError::Kind::unknown,
            QCoreApplication::translate("HttpClient", "只能下载 http 或 https 地址（%1）")
                .arg(redactedUrl(url)));
    }
    if (!isHttpAddress(url)) {
        throw RequestError(
            RequestError::Kind::unknown,
            QCoreApplication::translate("HttpClient", "不是有效的 http 或 https 地址（%1）")
                .arg(redactedUrl(url)));
    }
}

QUrl parseHttpUrl(const QString& text) {
    const QUrl url(text.trimmed(), QUrl::TolerantMode);
    requireHttpUrl(url);
    return url;
}

QUrl followRedirect(const QUrl& from, const QString& location, int redirectsSoFar,
                    const HttpResponse& redirect) {
    // The count covers redirects already followed, so exactly maxRedirects of them are allowed:
    // with a limit of 5, counts 0 to 4 pass and a count of 5 throws.
    if (redirectsSoFar >= HttpClient::maxRedirects) {
        throw RequestError(RequestError::Kind::badResponse,
                           QCoreApplication::translate(
                               "HttpClient", "重定向次数过多（超过 %1 次，最后一次来自 %2）")
                               .arg(HttpClient::maxRedirects)
                               .arg(redactedUrl(from)),
                           redirect);
    }
    // The location may be relative: "/b" sent from "/a/x" leads to "/b" on the same host. The
    // checks below need the resolved address, since a relative location has no scheme of its own.
    const QUrl to = from.resolved(QUrl(location.trimmed(), QUrl::TolerantMode));
    if (!isHttpAddress(to)) {
        throw RequestError(RequestError::Kind::badResponse,
                           QCoreApplication::translate(
                               "HttpClient", "拒绝重定向到非 http 或 https 地址（%1 重定向到 %2）")
                               .arg(redactedUrl(from), redactedUrl(to)),
                           redirect);
    }
    // Only this direction is refused; going from http to https passes. Without the check, a
    // request begun over TLS could go on in clear text.
    if (from.scheme().toLower() == QLatin1String("https") &&
        to.scheme().toLower() == QLatin1String("http")) {
        throw RequestError(RequestError::Kind::badResponse,
                           QCoreApplication::translate(
                               "HttpClient", "拒绝从 https 重定向到 http（%1 重定向到 %2）")
                               .arg(redactedUrl(from), redactedUrl(to)),
                           redirect);
    }
    return to;
}

// The settings come by value, so the caller's own copy keeps its headers. A new port or a step
// from http to https also counts as another origin and drops the credentials; other headers travel
// on.
HttpSettings settingsForHop(HttpSettings settings, const QUrl& from, const QUrl& to) {
    if (!sameOrigin(from, to)) {
        settings.headers.removeIf([](const QPair<QByteArray, QByteArray>& header) {
            return header.first.compare("authorization", Qt::CaseInsensitive) == 0 ||
                   header.first.compare("cookie", Qt::CaseInsensitive) == 0;
        });
    }
    return settings;
}

HttpSettings HttpSettings::api(std::chrono::milliseconds connect, std::chrono::milliseconds receive,
                               qint64 maxBody) {
    HttpSettings settings;
    settings.connectTimeout = connect;
    settings.receiveTimeout = receive;
    // With 5 s to connect and 20 s to receive, the deadline is 25 s.
    settings.deadline = connect + receive;
    settings.maxBodyBytes = maxBody;
    return settings;
}

HttpSettings HttpSettings::download(std::chrono::milliseconds connect, qint64 maxBody) {
    HttpSettings settings;
    settings.connectTimeout = connect;
    settings.maxBodyBytes = maxBody;
    settings.stallWindow = HttpLimits::stallWindow;
    return settings;
}

QUrl HttpSettings::url(const QString& encodedPath,
                       const QList<QPair<QString, QString>>& query) const {
    QUrl result = baseUrl;
    QString path = result.path(QUrl::FullyEncoded);
    // "/api/" and "/user" join to "/api/user" without a double slash. No slash is added when both
    // lack one, so one side has to bring it.
    if (path.endsWith(QLatin1Char('/')) && encodedPath.startsWith(QLatin1Char('/'))) {
        path.chop(1);
    }
    result.setPath(path + encodedPath, QUrl::TolerantMode);
    // An empty query leaves the one in baseUrl as it is; a non-empty one replaces it.
    if (!query.isEmpty()) {
        QStringList parts;
        for (const auto& [key, value] : query) {
            // Key and value are encoded before they are joined, so a "&" inside a value cannot
            // start a new pair: "a&b" becomes "a%26b".
            parts.append(QString::fromLatin1(QUrl::toPercentEncoding(key)) + QLatin1Char('=') +
                         QString::fromLatin1(QUrl::toPercentEncoding(value)));
        }
        result.setQuery(parts.join(QLatin1Char('&')), QUrl::TolerantMode);
    }
    return result;
}
