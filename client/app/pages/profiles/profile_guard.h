// The check a downloaded or copied profile passes before it may take a profile's place: a
// subscription that answers with a login page, an error status, nothing, or a cut-off file must
// never replace a profile the core runs. The reading itself is the core's (its controller checks
// the file as a load would); this side names the cause in words a user understands.
#pragma once

#include "app/bean/profile_url_bean.h"
#include "app/exceptions/message_exception.h"
#include "app/source/request.h"

#include <qcoro/qcorotask.h>
#include <QString>

#include <exception>
#include <functional>

// A subscription or profile file that cannot be used; message() names the cause.
class InvalidProfileError : public MessageException {
public:
    using MessageException::MessageException;
};

namespace ProfileGuard {

// "订阅返回的不是有效配置（<cause>）"
QString invalidText(const QString& cause);

// Returns when the profile at `path` would load with at least one proxy or proxy group; throws
// InvalidProfileError naming the cause otherwise. The file is left where it is.
QCoro::Task<> check(Request& request, QString path);

// The error a failed subscription download is reported as: a reply with an error status becomes
// an InvalidProfileError naming the status; other failures keep their own text.
[[noreturn]] void rethrowDownloadFailure(std::exception_ptr failure);

// How a downloaded file is checked; check() against the core unless a caller hands in another.
using Check = std::function<QCoro::Task<>(QString path)>;

// Checks the file waiting at `staging` and puts it in place of `target` in one step; a file that
// fails is removed and the failure rethrown, and `target` stays as it was.
QCoro::Task<> placeChecked(Request& request, QString staging, QString target, Check checkFile = {});

// Downloads the subscription of `profile` into `dir` and checks it; only a file that passes
// takes its place: `ownFile` (the profile's own file, replaced in one step) or, when empty, a new
// "<ms>.yaml". A download that fails the check is removed again and the failure rethrown, so
// nothing that cannot load ever reaches the profile list or replaces a working profile.
QCoro::Task<SubscriptionDownload> downloadChecked(Request& request, ProfileURL profile, QString dir,
                                                  Check checkFile = {}, QString ownFile = {});

}  // namespace ProfileGuard
