// Reading the headers of a subscription download: each is a single value, and
// "content-disposition" gives a display name through its filename / filename* parameters.
#pragma once

#include "app/source/request_error.h"

#include <QString>

#include <optional>
#include <stdexcept>

class HeaderError : public std::runtime_error {
public:
    explicit HeaderError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

namespace SubscriptionHeaders {

// The value of a header that must occur once, or nothing when it is absent. Qt's network stack
// folds repeated header lines into one value joined by ", "; none of the three subscription
// headers has a comma outside a quoted string in a single occurrence, so such a comma means the
// header came more than once, which throws HeaderError.
std::optional<QString> single(const HttpResponse& response, const QByteArray& name);

// The display name that a "content-disposition" value carries: the last filename-like
// parameter, "filename*" values percent-decoded as UTF-8 after the last "'". Empty when there is
// none. Throws HeaderError for a "filename*" value that does not decode.
QString displayName(const QString& contentDisposition);

// A "profile-update-interval" value as a decimal integer; throws HeaderError otherwise.
qint64 interval(const QString& value);

}  // namespace SubscriptionHeaders
