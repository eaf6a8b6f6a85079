/*
 * Runs HTTP exchanges for the rest of the client, either collecting the reply in memory or
 * streaming it to a file. Both paths loop over single exchanges: a redirect changes the address
 * and settings and goes round again, anything else returns a response or throws. One deadline is
 * fixed before the loop and shared by all hops, so redirects cannot extend it. After an exchange
 * has run, its redirect is looked at first, then its error, and only then its head, which is
 * dereferenced on the strength of the first two being absent.
 */
#include "app/source/request_client.h"

#include "app/source/request_transport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <memory>

namespace {

// Zero or less means no limit. It needs its own branch, because a QDeadlineTimer made from 0 ms
// has already expired.
QDeadlineTimer deadlineOf(const HttpSettings& settings) {
    return settings.deadline.count() > 0 ? QDeadlineTimer(settings.deadline, Qt::PreciseTimer)
                                         : QDeadlineTimer(QDeadlineTimer::Forever);
}

// A complete reply with a status outside 200-299.
RequestError statusError(HttpResponse response) {
    // The blank belongs to the reason, so an empty status message leaves none behind: "HTTP 404
    // Not Found" or just "HTTP 404".
    const QString reason =
        response.statusMessage.isEmpty() ? QString() : QLatin1Char(' ') + response.statusMessage;
    // Reason and address are filled in by one two-argument arg() call, so a percent sequence in
    // either is not taken for a place marker. The text must be finished before `response` is moved
    // into the error.
    const QString message =
        QCoreApplication::translate("HttpClient", "服务器返回错误状态（HTTP %1%2：%3）")
            .arg(response.statusCode)
            .arg(reason, redactedUrl(response.url));
    return RequestError(RequestError::Kind::badResponse, message, std::move(response));
}

}  // namespace

qint64 announcedTotal(const HttpResponse& response) {
    if (const auto encoding = response.header("content-encoding")) {
        const QByteArray value = encoding->trimmed().toLower();
        // Content-length counts the compressed bytes here while the progress count is of decoded
        // ones, so the two could not be compared.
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
    // Text that is not a number, a number too large for qint64 and a negative one all count as
    // unknown: "2048" gives 2048, "abc" and "-5" give -1.
    return ok && total >= 0 ? total : -1;
}

HttpClient::HttpClient(QObject* parent) : QObject(parent) {}

HttpClient::~HttpClient() = default;

QString HttpClient::encodeSegment(const QString& segment) {
    return QString::fromLatin1(QUrl::toPercentEncoding(segment));
}

QCoro::Task<HttpResponse> HttpClient::send(HttpSettings settings, QByteArray method, QUrl url,
                                           std::optional<QByteArray> jsonBody) {
    requireHttpUrl(url);
    // Only a GET is repeated at the new address: a body is never sent on somewhere else.
    const bool followsRedirects = method == "GET";
    const QDeadlineTimer deadline = deadlineOf(settings);
    for (int redirects = 0;; ++redirects) {
        // Exchange and body buffer are new for each hop, so the body of a redirect reply never
        // ends up in the final response.
        HttpExchange exchange(settings, method, url, jsonBody, deadline, followsRedirects);
        QByteArray body;
        exchange.onBody([&body](const char* data, qint64 size) {
            body.append(data, static_cast<qsizetype>(size));
            return true;
        });
        co_await exchange.run();
        if (const auto& redirect = exchange.redirect()) {
            // `redirects` is the number of hops already followed, 0 at the first redirect;
            // followRedirect throws when the limit or a rule on the target is broken, which ends
            // the loop.
            const QUrl next = followRedirect(url, redirect->location, redirects, redirect->head);
            // Must run before `url` is overwritten: it compares the old and new addresses to
            // decide which credentials may go along.
            settings = settingsForHop(std::move(settings), url, next);
            url = next;
            continue;
        }
        if (const auto& error = exchange.error()) {
            throw *error;
        }
        HttpResponse response = *exchange.head();
        response.body = std::move(body);
        if (!response.isSuccess()) {
            throw statusError(std::move(response));
        }
        co_return response;
    }
}

QCoro::Task<HttpResponse> HttpClient::download(HttpSettings settings, QUrl url, QString savePath,
                                               Progress onProgress) {
    requireHttpUrl(url);
    const QFileInfo target(savePath);
    // A path ending in "/" has no file name; this is caught before anything is sent.
    if (target.fileName().isEmpty()) {
        throw RequestError(
            RequestError::Kind::unknown,
            QCoreApplication::translate("HttpClient", "没有保存下载内容的文件名（%1）")
                .arg(redactedUrl(url)));
    }
    const QDeadlineTimer deadline = deadlineOf(settings);
    for (int redirects = 0;; ++redirects) {
        HttpExchange exchange(settings, "GET", url, std::nullopt, deadline, true);
        // The body goes to a temporary file beside the target, which replaces the target only
        // once the whole body has arrived: a failed download leaves an old file as it was.
        std::unique_ptr<QSaveFile> file;
        QByteArray errorBody;  // an error status: its body is kept for the caller
        qint64 received = 0;
        qint64 total = -1;
        exchange.onHead([&](const HttpResponse& head) {
            // Returning true lets the exchange go on, so the body of an error status is still
            // read; `file` stays null and the body callback collects it in errorBody.
            if (!head.isSuccess()) {
                return true;  // nothing is written for an error status
            }
            total = announcedTotal(head);
            if (!QDir().mkpath(target.absolutePath())) {
                // The callbacks report through exchange.fail and return false rather than throw;
                // the error is thrown after run() has finished.
                exchange.fail(
                    RequestError(RequestError::Kind::unknown,
                                 QCoreApplication::translate("HttpClient", "无法创建文件夹（%1）")
                                     .arg(target.absolutePath())));
                return false;
            }
            file = std::make_unique<QSaveFile>(target.absoluteFilePath());
            if (!file->open(QIODevice::WriteOnly)) {
                exchange.fail(
                    RequestError(RequestError::Kind::unknown,
                                 QCoreApplication::translate("HttpClient", "无法写入文件（%1：%2）")
                                     .arg(target.absoluteFilePath(), file->errorString())));
                // Done after errorString() has been read. From here on a non-null `file` means one
                // that is open for writing.
                file.reset();
                return false;
            }
            return true;
        });
        exchange.onBody([&](const char* data, qint64 size) {
            if (!file) {
                errorBody.append(data, static_cast<qsizetype>(size));
                return true;
            }
            // A short write counts as a failure just like -1, since the saved file would lack
            // bytes.
            if (file->write(data, size) != size) {
                exchange.fail(
                    RequestError(RequestError::Kind::unknown,
                                 QCoreApplication::translate("HttpClient", "无法写入文件（%1：%2）")
                                     .arg(target.absoluteFilePath(), file->errorString())));
                return false;
            }
            received += size;
            if (onProgress) {
                // Called after the bytes were written, with the running sum; `total` is -1 when
                // the size is unknown, so a callback must not divide by it unchecked.
                onProgress(received, total);
            }
            return true;
        });
        co_await exchange.run();
        if (const auto& redirect = exchange.redirect()) {
            const QUrl next = followRedirect(url, redirect->location, redirects, redirect->head);
            settings = settingsForHop(std::move(settings), url, next);
            url = next;
            continue;
        }
        if (const auto& error = exchange.error()) {
            if (file) {
                // Marks the temporary file to be discarded, so the target keeps its old content.
                file->cancelWriting();
            }
            throw *error;
        }
        HttpResponse head = *exchange.head();
        if (!head.isSuccess()) {
            head.body = std::move(errorBody);
            throw statusError(std::move(head));
        }
        // A success status normally opens the file in the head callback; without one there is
        // nothing to commit, and reporting success would leave the caller without a file.
        if (!file) {
            throw RequestError(RequestError::Kind::unknown,
                               QCoreApplication::translate("HttpClient", "没有收到响应内容（%1）")
                                   .arg(redactedUrl(url)));
        }
        // Only commit() puts the temporary file in the target's place. It returns false if that
        // fails or an earlier write did.
        if (!file->commit()) {
            throw RequestError(RequestError::Kind::unknown,
                               QCoreApplication::translate("HttpClient", "无法保存文件（%1：%2）")
                                   .arg(target.absoluteFilePath(), file->errorString()));
        }
        // Carries status and headers; the content is in the saved file and is not copied into the
        // body.
        co_return head;
    }
}
