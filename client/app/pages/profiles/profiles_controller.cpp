/*
 * Carries out changes to the profile list and to the files behind it. Each change takes a copy of
 * the configured list, alters the copy and hands it back through setState(). Additions and updates
 * first wait for a download or copy that has passed the ProfileGuard check, so a failure leaves
 * the list alone. Because the list can change during such a wait, it is read afresh afterwards.
 * Files are deleted only after the list has stopped naming them.
 */
#include "app/pages/profiles/profiles_controller.h"

#include "app/exceptions/message_exception.h"
#include "app/pages/profiles/profile_guard.h"
#include "app/source/app_config.h"
#include "app/source/profile_files.h"
#include "app/source/request.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

namespace {

QString errorText(const std::exception& e) {
    if (const auto* message = dynamic_cast<const MessageException*>(&e)) {
        return message->message();
    }
    return QString::fromUtf8(e.what());
}

}  // namespace

// The empty callback lets the methods call _snackBar without a test even if setSnackBar() is never
// used.
ProfileController::ProfileController(Request* request, AppConfigBase* appConfig, QObject* parent)
    : QObject(parent), _request(request), _appConfig(appConfig), _snackBar([](const QString&) {}) {}

QCoro::Task<> ProfileController::addProfile(ProfilePtr profile) {
    if (!profile) {
        throw MessageException(tr("没有可导入的订阅"));
    }
    ProfilePtr filled;
    QString route;  // how a URL profile's download came
    if (const auto* url = dynamic_cast<const ProfileURL*>(profile.get())) {
        auto fetching = fetch(*url);
        const SubscriptionDownload downloaded = co_await std::move(fetching);
        filled = std::make_shared<ProfileURL>(downloaded.profile);
        route = downloaded.routeText();
    } else if (const auto* local = dynamic_cast<const ProfileFile*>(profile.get())) {
        const QDateTime now = QDateTime::currentDateTime();
        const QString fileName = ProfileFiles::newName(now);
        const QString source = local->path.value_or(QString());
        const QString target = QDir(_appConfig->profilesDir()).filePath(fileName);
        // Copied under a waiting name and renamed once checked, like a download: a file of the
        // profile pattern that no profile names may be tidied away at any save.
        const QString staging =
            QDir(_appConfig->profilesDir()).filePath(ProfileFiles::stagingName(fileName));
        // Both tests run before anything is written, so these failures leave no file behind and
        // name their cause more exactly than a failed copy would.
        if (source.isEmpty() || !QFileInfo(source).isFile()) {
            throw MessageException(tr("文件不存在: %1").arg(source));
        }
        if (!QDir(_appConfig->profilesDir()).exists()) {
            throw MessageException(tr("订阅目录不存在: %1").arg(_appConfig->profilesDir()));
        }
        // QFile::copy() refuses to overwrite, so a leftover file of the same name would make the
        // copy fail.
        QFile::remove(staging);
        if (!QFile::copy(source, staging)) {
            throw MessageException(tr("无法复制文件: %1").arg(source));
        }
        auto placing = ProfileGuard::placeChecked(*_request, staging, target);
        co_await std::move(placing);
        // Works on a copy, so the caller's object stays unchanged. The source path is kept, while
        // the time and the file name are those of this import.
        auto copy = std::make_shared<ProfileFile>(*local);
        copy->time = now;
        copy->file = fileName;
        filled = copy;
    } else {
        throw MessageException(tr("未知的订阅类型"));
    }
    // Read after the waits above, so profiles added or removed during them are not undone.
    ProfileList list = _appConfig->profiles();
    list.append(filled);
    LumoraConfigChanges changes;
    changes.profiles = list;
    _appConfig->setState(changes);
    if (!route.isEmpty()) {
        _snackBar(tr("导入成功（%1）").arg(route));
    }
}

QCoro::Task<SubscriptionDownload> ProfileController::fetch(ProfileURL profile, QString ownFile) {
    // The empty check selects the guard's default, which asks the core. An empty `ownFile` leads
    // to a newly named file.
    co_return co_await ProfileGuard::downloadChecked(*_request, std::move(profile),
                                                     _appConfig->profilesDir(), {}, ownFile);
}

// The result is detached from the list, so it can be used across a download while the entry itself
// is edited or removed. Throws for an unknown file and for an entry of another type.
ProfileURL ProfileController::urlProfileCopy(const QString& file) const {
    for (const ProfilePtr& entry : _appConfig->profiles()) {
        if (!entry || entry->file != file) {
            continue;
        }
        if (entry->type() != ProfileType::URL) {
            throw MessageException(tr("只能更新URL订阅"));
        }
        // A copy through the stored form: equal stored fields, both edit flags back to true.
        return ProfileURL::fromJson(entry->toJson());
    }
    throw MessageException(tr("订阅不存在: %1").arg(file));
}

void ProfileController::replaceUpdated(const QString& file, const ProfileURL& updated) {
    // The list may have changed while the download ran: find the entry again.
    ProfileList list = _appConfig->profiles();
    qsizetype index = -1;
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (list[i] && list[i]->file == file) {
            index = i;
            break;
        }
    }
    if (index < 0) {
        deleteProfileFile(updated.file);  // removed meanwhile: its file goes too
        return;
    }
    // A new object takes the entry's place; the old one is not altered, so whoever still holds it
    // keeps seeing its old values.
    list[index] = std::make_shared<ProfileURL>(updated);
    LumoraConfigChanges changes;
    changes.profiles = list;
    _appConfig->setState(changes);
    // The file kept its name, so the selection did not change: the core reads it again here.
    _appConfig->reloadProfileFile(updated.file);
}

QCoro::Task<> ProfileController::updateProfile(QString file) {
    // Outside the try block on purpose of the contract: a missing or non-URL entry is thrown to
    // the caller, while a failed download only becomes a notice.
    const ProfileURL copy = urlProfileCopy(file);
    std::optional<SubscriptionDownload> updated;
    QString failure;
    try {
        auto fetching = fetch(copy, file);
        updated = co_await std::move(fetching);
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    // An empty `updated` is the mark of failure, so this works even when the error text is empty.
    if (!updated) {
        _snackBar(tr("更新异常: ") + failure);
        co_return;
    }
    replaceUpdated(file, updated->profile);
    _snackBar(tr("更新成功（%1）").arg(updated->routeText()));
}

QCoro::Task<SubscriptionDownload> ProfileController::refreshProfile(QString file) {
    const ProfileURL copy = urlProfileCopy(file);
    // Passing `file` as the own file makes the download replace it under the same name, which
    // replaceUpdated() relies on when it reloads or deletes that file.
    auto fetching = fetch(copy, file);
    SubscriptionDownload updated = co_await std::move(fetching);
    replaceUpdated(file, updated.profile);
    co_return updated;
}

void ProfileController::edit(ProfilePtr profile) {
    if (!profile) {
        return;
    }
    // This is a copy, so replacing an entry has no effect until setState() receives the list.
    // Without a matching file nothing is saved.
    ProfileList list = _appConfig->profiles();
    for (ProfilePtr& entry : list) {
        if (entry && entry->file == profile->file) {
            entry = profile;
            LumoraConfigChanges changes;
            changes.profiles = list;
            _appConfig->setState(changes);
            return;
        }
    }
}

void ProfileController::select(QString file) {
    LumoraConfigChanges changes;
    changes.selectedFile = file;
    _appConfig->setState(changes);
}

void ProfileController::removeProfile(QString file) {
    // Read before setState(), which may change the selection.
    const bool wasSelected = _appConfig->selectedFile() == file;
    ProfileList list = _appConfig->profiles();
    list.removeIf([&](const ProfilePtr& entry) { return entry && entry->file == file; });
    LumoraConfigChanges changes;
    changes.profiles = list;
    // Removing the selected A from A, B, C selects B, in the same setState() call that drops A.
    // When no profile is left, the selection is not part of the change.
    if (wasSelected && !list.isEmpty()) {
        changes.selectedFile = list.first()->file;
    }
    _appConfig->setState(changes);
    deleteProfileFile(file);
}

void ProfileController::deleteProfileFile(const QString& file) const {
    // The name becomes part of a path to delete, so one that is not a plain file name is ignored
    // without an error.
    if (!ProfileFiles::isPlainFileName(file)) {
        return;
    }
    // Built now and captured by value, so the delayed removal does not depend on this controller
    // still existing.
    const QString path = QDir(_appConfig->profilesDir()).filePath(file);
    // Not awaited; a file that is already gone is not reported.
    QTimer::singleShot(0, [path] { QFile::remove(path); });
}
