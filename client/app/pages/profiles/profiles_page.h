// The profiles screen's state: the cards of every profile of the app settings, and the actions
// of the screen (add from a URL or a file, rename, change the source, update, remove, select).
// The work is the ProfileController's; updates go through the process's ProfileUpdater so the
// cards also show the updates the clock starts.
#pragma once

#include "app/bean/profile_base_bean.h"
#include "app/pages/page_state.h"
#include "app/pages/profiles/profile_card.h"

#include <qcoro/qcorotask.h>
#include <QDateTime>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <functional>

class AppConfig;
class ProfileController;
class ProfileUpdater;

class ProfilesPageState : public PageState {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QAbstractItemModel* cards READ cards CONSTANT)

public:
    explicit ProfilesPageState(QObject* parent = nullptr);

    QAbstractItemModel* cards() { return &_cards; }
    const ProfileCardModel& cardModel() const { return _cards; }

    // The card's tap: that profile becomes the active one.
    Q_INVOKABLE void select(const QString& file);
    // "更新": the card shows its spinner until the update ends.
    Q_INVOKABLE void upgradeProfile(const QString& file);
    // "移除": only the snack bar's "确定" removes it.
    Q_INVOKABLE void removeProfile(const QString& file);
    // "修改名称": the text dialog "名称".
    Q_INVOKABLE void changeName(const QString& file);
    // "修改源" of a URL profile: the text dialog "URL". File profiles pick a file on the screen
    // and hand the path to setFilePath.
    Q_INVOKABLE void editUrl(const QString& file);
    Q_INVOKABLE void setFilePath(const QString& file, const QString& path);
    // The add sheet's two entries, after their dialog: the URL dialog is opened here, the file
    // dialog by the screen.
    Q_INVOKABLE void showAddUrl();
    Q_INVOKABLE void addFile(const QString& path);
    // The picker's choice as a path of this system.
    Q_INVOKABLE QString localPath(const QUrl& url) const { return url.toLocalFile(); }

    QCoro::Task<> addProfile(ProfilePtr profile);
    QCoro::Task<> upgrade(QString file);

    // The time the cards' relative times are measured from (tests fix it).
    void setClock(std::function<QDateTime()> clock);
    // Rebuilds the cards from the settings (in place: only changed rows are reported).
    void refresh();

protected:
    void attached() override;

private:
    ProfilePtr profileOf(const QString& file) const;
    QCoro::Task<> askName(QString file);
    QCoro::Task<> askUrl(QString file);
    QCoro::Task<> askNewUrl();
    ProfileController* controller();

    ProfileCardModel _cards;
    QPointer<AppConfig> _appConfig;
    QPointer<ProfileUpdater> _updater;
    QPointer<ProfileController> _controller;
    std::function<QDateTime()> _clock = [] { return QDateTime::currentDateTime(); };
    QTimer _clockTick;  // relative times move on
};
