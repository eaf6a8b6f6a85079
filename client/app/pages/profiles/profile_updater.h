// Updates of URL profiles, started by the user or by the clock. A subscription that is never
// refreshed slowly dies as the service rotates its nodes, so each URL profile whose server sent
// an update interval is downloaded again once that interval has passed since its last download.
// Which profiles are updating is kept here, not on a screen: the profiles screen shows the
// spinner of an update the clock started, and it survives the screen being rebuilt.
#pragma once

#include "app/pages/profiles/profiles_controller.h"

#include <qcoro/qcorotask.h>
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

class AppConfigBase;
class OverlayService;
class Preferences;
class Request;

class ProfileUpdater : public QObject {
    Q_OBJECT

public:
    using Clock = std::function<QDateTime()>;
    static constexpr std::chrono::minutes kCheckEvery{10};
    // The preferences key of the "自动更新订阅" switch (on unless switched off).
    static constexpr const char* kAutoUpdateKey = "auto_update_profiles";

    ProfileUpdater(Request* request, AppConfigBase* appConfig, OverlayService* overlay,
                   std::shared_ptr<Preferences> preferences, QObject* parent = nullptr);

    // Checks now and then every kCheckEvery, and after every change of the profile list.
    void start();
    void setClock(Clock clock) { _clock = std::move(clock); }

    const QStringList& updatingFiles() const { return _updating; }
    bool isUpdating(const QString& file) const { return _updating.contains(file); }

    bool autoUpdate() const;
    void setAutoUpdate(bool on);

    // The user's update of one profile. A failed download shows "更新异常: ..."; a missing
    // entry or one that is not a URL profile fails. An update of a profile that is already
    // updating does nothing.
    QCoro::Task<> update(QString file);

    // Starts the update of one profile that is due, when none started by the clock runs.
    // Returns whether one was started.
    bool checkNow();
    // Whether `profile` is due at `now`.
    static bool isDue(const ProfileBase& profile, const QDateTime& now);

signals:
    void updatingFilesChanged();
    void autoUpdateChanged();
    // A scheduled update has ended.
    void scheduledUpdateFinished(const QString& file, bool ok);

private:
    QCoro::Task<> runScheduled(QString file, QString name);
    void setUpdating(const QString& file, bool on);
    void scheduleCheck();

    ProfileController _controller;
    AppConfigBase* _appConfig;
    OverlayService* _overlay;
    std::shared_ptr<Preferences> _preferences;
    Clock _clock = [] { return QDateTime::currentDateTime(); };
    QStringList _updating;
    bool _scheduledRunning = false;
    // When a scheduled update of a file last failed: it is tried again one check later, so one
    // broken subscription cannot hold back the others.
    QHash<QString, QDateTime> _failedAt;
    // Files whose failure was shown: one snack bar per profile, not one per attempt.
    QSet<QString> _reported;
    QTimer _timer;
    bool _checkQueued = false;
};
