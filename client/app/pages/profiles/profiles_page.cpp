#include "app/pages/profiles/profiles_page.h"

#include "app/bean/profile_file_bean.h"
#include "app/bean/profile_url_bean.h"
#include "app/component/overlay_service.h"
#include "app/exceptions/error_text.h"
#include "app/pages/profiles/profile_updater.h"
#include "app/pages/profiles/profiles_controller.h"
#include "app/source/app_config.h"

#include <QCoreApplication>
#include <QFileInfo>

using namespace std::chrono_literals;

namespace {

DialogSpec textDialog(const QString& title, const QString& value) {
    DialogSpec spec;
    spec.title = title;
    spec.hasField = true;
    spec.fieldLabel = title;
    spec.fieldText = value;
    spec.buttons = {QCoreApplication::translate("ProfilesPageState", "取消"),
                    QCoreApplication::translate("ProfilesPageState", "确认")};
    spec.confirmButton = 1;
    return spec;
}

}  // namespace

ProfilesPageState::ProfilesPageState(QObject* parent) : PageState(parent) {
    // A profile's age changes without any signal, so the cards are also rebuilt on this tick and
    // lag by about half a minute at most.
    _clockTick.setInterval(30s);
    connect(&_clockTick, &QTimer::timeout, this, &ProfilesPageState::refresh);
}

// Either lookup may come back empty: without the settings refresh does nothing, without the
// updater no card shows as updating. The closing refresh fills the cards before a first signal
// arrives.
void ProfilesPageState::attached() {
    _appConfig = get<AppConfig>();
    _updater = get<ProfileUpdater>();
    if (_appConfig) {
        connect(_appConfig, &AppConfigBase::lumoraChanged, this, &ProfilesPageState::refresh);
    }
    if (_updater) {
        connect(_updater, &ProfileUpdater::updatingFilesChanged, this, &ProfilesPageState::refresh);
    }
    _clockTick.start();
    refresh();
}

// Made on first use with this state as its parent. The result is null when there is no container
// yet, which is why callers test it.
ProfileController* ProfilesPageState::controller() {
    if (!_controller && container()) {
        // The profiles module gives every lookup a controller of its own; this one lives with
        // the screen.
        _controller = container()->get<ProfileController>(this);
    }
    return _controller;
}

void ProfilesPageState::setClock(std::function<QDateTime()> clock) {
    _clock = std::move(clock);
    refresh();
}

void ProfilesPageState::refresh() {
    if (!_appConfig) {
        return;
    }
    // Taken once, so that all cards of one rebuild measure their ages from the same instant.
    const QDateTime now = _clock();
    const QString selected = _appConfig->selectedFileText();
    QList<ProfileCard> rows;
    for (const ProfilePtr& profile : _appConfig->profiles()) {
        if (profile) {
            rows.append(ProfileCard::from(*profile, profile->file == selected,
                                          _updater && _updater->isUpdating(profile->file), now));
        }
    }
    _cards.sync(std::move(rows));
}

// Returns a shared pointer, so the profile stays valid for the caller even if the list is replaced
// meanwhile; null means there is no such entry.
ProfilePtr ProfilesPageState::profileOf(const QString& file) const {
    if (!_appConfig) {
        return {};
    }
    for (const ProfilePtr& profile : _appConfig->profiles()) {
        if (profile && profile->file == file) {
            return profile;
        }
    }
    return {};
}

void ProfilesPageState::select(const QString& file) {
    if (ProfileController* c = controller()) {
        c->select(file);
    }
}

void ProfilesPageState::upgradeProfile(const QString& file) {
    // Nobody awaits this task, so upgrade has to show its failures itself.
    upgrade(file);
}

QCoro::Task<> ProfilesPageState::upgrade(QString file) {
    QPointer<ProfileUpdater> updater = _updater;
    QPointer<OverlayService> overlay = this->overlay();
    if (!updater) {
        co_return;
    }
    std::exception_ptr failure;
    try {
        auto updating = updater->update(file);
        co_await std::move(updating);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && overlay) {
        overlay->showSnackBar(
            errorMessage(failure, QCoreApplication::translate("ProfilesPageState", "未知异常")));
    }
}

void ProfilesPageState::removeProfile(const QString& file) {
    OverlayService* service = overlay();
    if (!service) {
        return;
    }
    QPointer<ProfilesPageState> self(this);
    service->showSnackBar(QCoreApplication::translate("ProfilesPageState", "确定移除？"),
                          QCoreApplication::translate("ProfilesPageState", "确定"), [self, file] {
                              if (self) {
                                  if (ProfileController* c = self->controller()) {
                                      c->removeProfile(file);
                                  }
                              }
                          });
}

void ProfilesPageState::changeName(const QString& file) {
    askName(file);
}

QCoro::Task<> ProfilesPageState::askName(QString file) {
    const ProfilePtr profile = profileOf(file);
    QPointer<OverlayService> overlay = this->overlay();
    if (!profile || !overlay) {
        co_return;
    }
    QPointer<ProfilesPageState> self(this);
    auto asking = overlay->showDialog(
        textDialog(QCoreApplication::translate("ProfilesPageState", "名称"), profile->name));
    const DialogResult result = co_await std::move(asking);
    if (!self || result.button != 1 || result.text.isEmpty()) {
        co_return;
    }
    const ProfilePtr current = self->profileOf(file);
    if (!current) {
        co_return;
    }
    auto renamed = current->clone();
    renamed->name = result.text;
    if (ProfileController* c = self->controller()) {
        c->edit(renamed);
    }
}

void ProfilesPageState::editUrl(const QString& file) {
    askUrl(file);
}

QCoro::Task<> ProfilesPageState::askUrl(QString file) {
    // The cast gives null both for a missing entry and for a file profile, so no dialog opens in
    // either case.
    const auto profile = std::dynamic_pointer_cast<const ProfileURL>(profileOf(file));
    QPointer<OverlayService> overlay = this->overlay();
    if (!profile || !overlay) {
        co_return;
    }
    QPointer<ProfilesPageState> self(this);
    auto asking = overlay->showDialog(textDialog(QStringLiteral("URL"), profile->url));
    const DialogResult result = co_await std::move(asking);
    if (!self || result.button != 1 || result.text.isEmpty()) {
        co_return;
    }
    const auto current = std::dynamic_pointer_cast<const ProfileURL>(self->profileOf(file));
    if (!current) {
        co_return;
    }
    // Starts from the entry as it is now and changes the address alone. edit starts no download,
    // so the profile's file stays as it is until an update fetches it again.
    auto edited = std::make_shared<ProfileURL>(*current);
    edited->url = result.text;
    if (ProfileController* c = self->controller()) {
        c->edit(edited);
    }
}

void ProfilesPageState::setFilePath(const QString& file, const QString& path) {
    const auto current = std::dynamic_pointer_cast<const ProfileFile>(profileOf(file));
    if (!current || path.isEmpty()) {
        return;
    }
    // Replaces the stored source path only; edit copies no file.
    auto edited = std::make_shared<ProfileFile>(*current);
    edited->path = path;
    if (ProfileController* c = controller()) {
        c->edit(edited);
    }
}

void ProfilesPageState::showAddUrl() {
    askNewUrl();
}

QCoro::Task<> ProfilesPageState::askNewUrl() {
    QPointer<OverlayService> overlay = this->overlay();
    if (!overlay) {
        co_return;
    }
    QPointer<ProfilesPageState> self(this);
    auto asking = overlay->showDialog(textDialog(QStringLiteral("URL"), {}));
    const DialogResult result = co_await std::move(asking);
    if (!self || result.button != 1 || result.text.isEmpty()) {
        co_return;
    }
    auto profile = std::make_shared<ProfileURL>(ProfileURL::emptyBean());
    profile->url = result.text;
    auto adding = self->addProfile(profile);
    co_await std::move(adding);
}

void ProfilesPageState::addFile(const QString& path) {
    if (path.isEmpty()) {
        return;
    }
    auto profile = std::make_shared<ProfileFile>(ProfileFile::emptyBean());
    profile->path = path;
    // The extension stays in the shown name: "/data/work.yaml" becomes "work.yaml".
    profile->name = QFileInfo(path).fileName();
    addProfile(profile);
}

QCoro::Task<> ProfilesPageState::addProfile(ProfilePtr profile) {
    QPointer<OverlayService> overlay = this->overlay();
    QPointer<ProfileController> controller = this->controller();
    if (!overlay || !controller) {
        co_return;
    }
    std::exception_ptr failure;
    {
        OverlayService::BusyGuard busy = overlay->showBusy();
        try {
            auto adding = controller->addProfile(profile);
            co_await std::move(adding);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure && overlay) {
        overlay->showSnackBar(
            QCoreApplication::translate("ProfilesPageState", "导入异常: ") +
            errorMessage(failure, QCoreApplication::translate("ProfilesPageState", "未知异常")));
    }
}
