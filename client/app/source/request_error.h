// The one error type of every HTTP and WebSocket operation of Request: what went wrong
// (kind), a readable message, and the server's response when there was one.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <optional>
#include <stdexcept>

// One HTTP response as the caller sees it: status line, headers in arrival order, body.
struct HttpResponse {
    int statusCode = 0;
    QString statusMessage;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    QUrl url;

    // Every value of the header `name` (case-insensitive), in arrival order.
    QList<QByteArray> headerValues(const QByteArray& name) const;
    // The first value of `name`, or nothing.
    std::optional<QByteArray> header(const QByteArray& name) const;
    bool isSuccess() const { return statusCode >= 200 && statusCode <= 299; }
};

// An address as error texts and console lines show it: scheme, host, port and path. User info,
// query and fragment are left out, since passwords and subscription tokens travel there.
QString redactedUrl(const QUrl& url);
QString redactedUrl(const QString& address);
// `text` with every spelling of `url` in it replaced by redactedUrl(url), and its query and user
// info removed wherever they still appear (for texts written by libraries).
QString redactedIn(QString text, const QUrl& url);

class RequestError;

// The error of a reply that arrived but cannot be read as what was asked for (`reason` names
// why, as the decoder put it).
RequestError unreadableReply(const HttpResponse& response, const QString& reason);

class RequestError : public std::runtime_error {
public:
    enum class Kind {
        connectionTimeout,
        sendTimeout,
        receiveTimeout,
        badCertificate,
        badResponse,  // a status outside 200-299, or a body that cannot be decoded
        cancel,
        connectionError,
        unknown,
    };

    RequestError(Kind kind, const QString& message, std::optional<HttpResponse> response = {});

    Kind kind() const { return _kind; }
    const QString& message() const { return _message; }
    const std::optional<HttpResponse>& response() const { return _response; }

    static const char* kindName(Kind kind);

private:
    Kind _kind;
    QString _message;
    std::optional<HttpResponse> _response;
};
