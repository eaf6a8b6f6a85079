// ProfileController: adds, updates, edits, selects and removes profiles. Profiles change only
// through AppConfig.setState, so each change is saved and a new selection reaches the core.
#pragma once

#include "app/bean/profile_file_bean.h"
#include "app/bean/profile_url_bean.h"
#include "app/source/request.h"

#include <qcoro/qcorotask.h>
#include <QObject>

#include <functional>

class AppConfigBase;
class Request;

class ProfileController : public QObject {
    Q_OBJECT

public:
    ProfileController(Request* request, AppConfigBase* appConfig, QObject* parent = nullptr);

    // Downloads a URL profile or copies a file profile into the profiles folder and appends it.
    // Fails (and adds nothing) when the download or the copy fails, or when the new file would
    // not load as a profile with at least one proxy or proxy group.
    QCoro::Task<> addProfile(ProfilePtr profile);
    // Downloads the URL profile with `file` again into that same file (replaced only once the new
    // download has passed the check); a failed or refused download is shown as a snack bar and
    // leaves the profile and its file as they were. A missing entry or one that is not a URL
    // profile fails.
    QCoro::Task<> updateProfile(QString file);
    // The same, but every failure is thrown to the caller (scheduled updates report their own),
    // and nothing is shown: the caller learns the way the download came.
    QCoro::Task<SubscriptionDownload> refreshProfile(QString file);
    void edit(ProfilePtr profile);
    void select(QString file);
    void removeProfile(QString file);  // by value: callers often pass a name from the list

    // Where user-facing notices go (the profiles module hands in the overlay's snack bar).
    void setSnackBar(std::function<void(const QString&)> snackBar) {
        _snackBar = std::move(snackBar);
    }

private:
    // The download and its check; it replaces `ownFile` or, when empty, becomes a new file.
    QCoro::Task<SubscriptionDownload> fetch(ProfileURL profile, QString ownFile = {});
    ProfileURL urlProfileCopy(const QString& file) const;
    void replaceUpdated(const QString& file, const ProfileURL& updated);
    void deleteProfileFile(const QString& file) const;

    Request* _request;
    AppConfigBase* _appConfig;
    std::function<void(const QString&)> _snackBar;
};
