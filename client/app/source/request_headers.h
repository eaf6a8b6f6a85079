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

// The value of a header that must occur once, or nothing when it is absent. Throws HeaderError
// when it came more than once. Qt's network stack folds repeated header lines into one value
// joined by ", "; a ", " outside quotes counts as a second line only when what follows starts
// another value of that header (a disposition type with parameters, another "key=" list, any
// text after an integer), so a single line such as "attachment; filename=a,b.yaml" is one value.
std::optional<QString> single(const HttpResponse& response, const QByteArray& name);

// The display name that a "content-disposition" value carries: the last filename-like
// parameter, "filename*" values percent-decoded as UTF-8 after the last "'". Empty when there is
// none. Throws HeaderError for a "filename*" value that does not decode.
QString displayName(const QString& contentDisposition);

// A "profile-update-interval" value as a decimal integer; throws HeaderError otherwise.
qint64 interval(const QString& value);

}  // namespace SubscriptionHeaders
