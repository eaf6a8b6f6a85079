/*
 * Runs profile updates for the user and for the clock, and records which files are being updated.
 * The timer, a change of the configuration and the end of a scheduled update all lead to
 * checkNow(), which starts at most one due profile through runScheduled(). That in turn queues the
 * next check, so due profiles are worked off one after another. update() is the user's way in; it
 * shares the list of updating files, so the two never update the same file at once.
 */
#include "app/pages/profiles/profile_updater.h"

#include "app/bean/profile_url_bean.h"
#include "app/component/overlay_service.h"
#include "app/exceptions/message_exception.h"
#include "app/platform/preferences.h"
#include "app/source/app_config.h"
#include "app/utils/console.h"

#include <QPointer>

namespace {

QString errorText(const std::exception& e) {
    if (const auto* message = dynamic_cast<const MessageException*>(&e)) {
        return message->message();
    }
    return QString::fromUtf8(e.what());
}

}  // namespace

ProfileUpdater::ProfileUpdater(Request* request, AppConfigBase* appConfig, OverlayService* overlay,
                               std::shared_ptr<Preferences> preferences, QObject* parent)
    : QObject(parent),
      _controller(request, appConfig),
      _appConfig(appConfig),
      _overlay(overlay),
      _preferences(std::move(preferences)) {
    if (_overlay) {
        QPointer<OverlayService> target(_overlay);
        // The callback holds a guarded pointer, so a notice that arrives after the overlay is
        // destroyed is dropped.
        _controller.setSnackBar([target](const QString& text) {
            if (target) {
                target->showSnackBar(text);
            }
        });
    }
    _timer.setInterval(kCheckEvery);
    connect(&_timer, &QTimer::timeout, this, &ProfileUpdater::checkNow);
}

void ProfileUpdater::start() {
    // The running timer doubles as the mark of an earlier start, which keeps the signal below from
    // being connected twice.
    if (_timer.isActive()) {
        return;
    }
    _timer.start();
    connect(_appConfig, &AppConfigBase::lumoraChanged, this, &ProfileUpdater::scheduleCheck);
    scheduleCheck();
}

bool ProfileUpdater::autoUpdate() const {
    if (!_preferences) {
        return true;
    }
    return _preferences->getBool(QString::fromLatin1(kAutoUpdateKey)).value_or(true);
}

void ProfileUpdater::setAutoUpdate(bool on) {
    if (on == autoUpdate() || !_preferences) {
        return;
    }
    // The signal goes out only after the value is stored; when storing fails, autoUpdate() still
    // gives the old value and listeners hear nothing.
    if (!_preferences->storeBool(QString::fromLatin1(kAutoUpdateKey), on,
                                 QStringLiteral("保存自动更新订阅设置失败"))) {
        return;
    }
    emit autoUpdateChanged();
    if (on) {
        scheduleCheck();
    }
}

bool ProfileUpdater::isDue(const ProfileBase& profile, const QDateTime& now) {
    const auto* url = dynamic_cast<const ProfileURL*>(&profile);
    if (!url || url->interval <= 0) {
        return false;
    }
    // The interval counts hours. With 24, a profile downloaded on Monday at 08:00 is due from
    // Tuesday 08:00 on, that moment included.
    return url->time.addSecs(url->interval * 3600) <= now;
}

void ProfileUpdater::scheduleCheck() {
    // Coalesces a burst of list changes into one check, after the code that changed it.
    if (_checkQueued) {
        return;
    }
    _checkQueued = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before the check, so a change made while it runs can queue another one.
        _checkQueued = false;
        checkNow();
    });
}

bool ProfileUpdater::checkNow() {
    if (_scheduledRunning || !autoUpdate()) {
        return false;
    }
    const QDateTime now = _clock();
    for (const ProfilePtr& profile : _appConfig->profiles()) {
        if (!profile || isUpdating(profile->file) || !isDue(*profile, now)) {
            continue;
        }
        const auto failed = _failedAt.constFind(profile->file);
        // After a failure at 10:00 the file is passed over until 10:10, and the loop goes on to
        // the next profile.
        if (failed != _failedAt.constEnd() &&
            failed->addSecs(std::chrono::seconds(kCheckEvery).count()) > now) {
            continue;
        }
        // The returned task is dropped: a QCoro task starts at once and runs on without being
        // awaited. _scheduledRunning is therefore already set when this call returns, and the
        // coroutine owns copies of both strings, whatever happens to the list entry.
        runScheduled(profile->file, profile->name);
        return true;
    }
    return false;
}

QCoro::Task<> ProfileUpdater::runScheduled(QString file, QString name) {
    QPointer<ProfileUpdater> self(this);
    _scheduledRunning = true;
    setUpdating(file, true);
    consoleLine(QStringLiteral("自动更新订阅: ") + name);
    QString failure;
    bool viaCore = false;
    try {
        auto refreshing = _controller.refreshProfile(file);
        viaCore = (co_await std::move(refreshing)).viaCore;
    } catch (const std::exception& e) {
        // Nobody awaits this task, so a failure has to be turned into text here or it would be
        // lost.
        failure = errorText(e);
    } catch (...) {
        failure = tr("未知异常");
    }
    // The updater may have been destroyed during the wait; from here on members are used.
    if (!self) {
        co_return;
    }
    setUpdating(file, false);
    // Has to be reset before the check queued at the end, since checkNow() gives up while it is
    // set.
    _scheduledRunning = false;
    const bool ok = failure.isEmpty();
    if (ok) {
        _failedAt.remove(file);
        _reported.remove(file);
        // A direct update is routine and silent; one that needed the core is worth a word, since
        // the direct way to the service is blocked.
        if (viaCore && _overlay) {
            _overlay->showSnackBar(tr("订阅「%1」已自动更新（经内核代理下载）").arg(name));
        }
    } else {
        consoleLine(QStringLiteral("自动更新订阅失败: ") + name + QStringLiteral(": ") + failure);
        _failedAt.insert(file, _clock());
        // Success removes the file from _reported, so a profile that recovers and fails again
        // later is reported anew.
        if (!_reported.contains(file)) {
            _reported.insert(file);
            if (_overlay) {
                _overlay->showSnackBar(tr("订阅「%1」自动更新失败: %2").arg(name, failure));
            }
        }
    }
    emit scheduledUpdateFinished(file, ok);
    // The next due profile, if any, one at a time.
    scheduleCheck();
}

QCoro::Task<> ProfileUpdater::update(QString file) {
    if (isUpdating(file)) {
        co_return;
    }
    QPointer<ProfileUpdater> self(this);
    setUpdating(file, true);
    std::exception_ptr failure;
    try {
        auto updating = _controller.updateProfile(file);
        co_await std::move(updating);
    } catch (...) {
        failure = std::current_exception();
    }
    // Members are touched only if the updater still exists, but the failure is rethrown either
    // way, because the caller awaiting this task needs it.
    if (self) {
        setUpdating(file, false);
        if (!failure) {
            _reported.remove(file);
            _failedAt.remove(file);
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void ProfileUpdater::setUpdating(const QString& file, bool on) {
    // Keeps each file in the list at most once and emits the signal only when the list really
    // changes.
    if (on == _updating.contains(file)) {
        return;
    }
    if (on) {
        _updating.append(file);
    } else {
        _updating.removeAll(file);
    }
    emit updatingFilesChanged();
}
