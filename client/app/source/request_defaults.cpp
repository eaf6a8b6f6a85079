// The process-wide Request's addresses come from start-up's Constants. Kept apart so that
// code using the explicit constructor does not depend on the cloud configuration.
#include "app/source/request.h"
#include "app/utils/constants.h"

Request::Request(QObject* parent)
    : Request(Constants::rustAddr(), QUrl(Constants::apiBaseUrl()), parent) {}
