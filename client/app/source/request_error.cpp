#include "app/source/request_error.h"

QList<QByteArray> HttpResponse::headerValues(const QByteArray& name) const {
    QList<QByteArray> values;
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            values.append(value);
        }
    }
    return values;
}

std::optional<QByteArray> HttpResponse::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return std::nullopt;
}

RequestError::RequestError(Kind kind, const QString& message, std::optional<HttpResponse> response)
    : std::runtime_error(message.toStdString()),
      _kind(kind),
      _message(message),
      _response(std::move(response)) {}

const char* RequestError::kindName(Kind kind) {
    switch (kind) {
        case Kind::connectionTimeout:
            return "connectionTimeout";
        case Kind::sendTimeout:
            return "sendTimeout";
        case Kind::receiveTimeout:
            return "receiveTimeout";
        case Kind::badCertificate:
            return "badCertificate";
        case Kind::badResponse:
            return "badResponse";
        case Kind::cancel:
            return "cancel";
        case Kind::connectionError:
            return "connectionError";
        case Kind::unknown:
            return "unknown";
    }
    return "unknown";
}
