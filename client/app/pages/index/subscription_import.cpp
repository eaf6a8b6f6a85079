/*
 * Brings subscriptions into the profile list in two ways: automatically from the signed-in user's
 * data, and from an install link after a confirmation. Both download through the same checked path
 * and then write a changed copy of the list back with setState(). The automatic way first removes
 * outdated copies, reuses a profile that already has the address, and selects the result; without
 * usable subscription data it clears the user's old copies instead. An imported link is added
 * without being selected. The app settings hold the shared state, so they are read again after
 * each download.
 */
#include "app/pages/index/subscription_import.h"

#include "app/bean/profile_url_bean.h"
#include "app/bean/subscribe_bean.h"
#include "app/component/overlay_service.h"
#include "app/exceptions/error_text.h"
#include "app/pages/profiles/profile_guard.h"
#include "app/source/app_config.h"
#include "app/source/auth_manager.h"
#include "app/source/request.h"
#include "app/utils/console.h"

#include <QCoreApplication>
#include <QUrlQuery>

namespace {

// Gives a borrowed view of a URL profile, or null for an empty entry or another type. The type
// check is what makes the static cast valid. The pointer lives only as long as a list still holds
// the profile.
const ProfileURL* asUrlProfile(const ProfilePtr& profile) {
    return profile && profile->type() == ProfileType::URL
               ? static_cast<const ProfileURL*>(profile.get())
               : nullptr;
}

// What the user reads after an import prefix: the message itself, as on the profiles screen.
QString importFailure(const std::exception_ptr& failure) {
    return errorMessage(failure, QCoreApplication::translate("SubscriptionImport", "未知异常"));
}

QString describe(const ProfileURL& profile) {
    return profile.name + QStringLiteral(" (") + profile.url + QStringLiteral(")");
}

bool isHttpAddress(const QString& address) {
    return address.startsWith(QLatin1String("http://")) ||
           address.startsWith(QLatin1String("https://"));
}

}  // namespace

SubscriptionImport::SubscriptionImport(AppConfigBase* appConfig, Request* request,
                                       AuthManager* auth, OverlayService* overlay, QObject* parent)
    : QObject(parent), _appConfig(appConfig), _request(request), _auth(auth), _overlay(overlay) {}

// A profile that the core could not load never joins the list: it would be selected and break
// the connection.
QCoro::Task<SubscriptionDownload> SubscriptionImport::download(ProfileURL profile,
                                                               QString ownFile) {
    co_return co_await ProfileGuard::downloadChecked(*_request, std::move(profile),
                                                     _appConfig->profilesDir(), _check, ownFile);
}

void SubscriptionImport::snackBar(const QString& text) const {
    if (_overlay) {
        _overlay->showSnackBar(text);
    }
}

// Four conditions must hold before anything is imported: subscription data, a plan, a non-empty
// address and a web scheme. Failing one of them clears the user's old copies and ends the run.
QCoro::Task<> SubscriptionImport::_autoAddSubscribeIfAvailable() {
    const SubscribeData* data = _auth ? _auth->subscribeData() : nullptr;
    if (!data) {
        consoleLine(QStringLiteral("用户订阅数据不存在，清理旧订阅配置项"));
        _clearOldUserSubscriptions();
        co_return;
    }
    if (!data->plan) {
        consoleLine(QStringLiteral("用户订阅套餐不存在，清理旧订阅配置项"));
        _clearOldUserSubscriptions();
        co_return;
    }
    const QString address = data->subscribeUrl;
    if (address.isEmpty()) {
        consoleLine(QStringLiteral("用户订阅地址不存在或为空，清理旧订阅配置项"));
        _clearOldUserSubscriptions();
        co_return;
    }
    if (!isHttpAddress(address)) {
        consoleLine(QStringLiteral("订阅地址格式无效，清理旧订阅配置项: ") + address);
        _clearOldUserSubscriptions();
        co_return;
    }
    const QString defaultName = QString::fromUtf8(kDefaultName);
    // A plan without a name falls back to the default name, so the profile is not listed with an
    // empty one.
    const QString name = data->plan->name.isEmpty() ? defaultName : data->plan->name;

    // Earlier copies of the user's subscription that point elsewhere are stale.
    ProfileList list = _appConfig->profiles();
    bool removed = false;
    for (auto it = list.begin(); it != list.end();) {
        const ProfileURL* url = asUrlProfile(*it);
        const bool userCopy = url && (url->name == name || url->name == defaultName ||
                                      url->name.contains(QStringLiteral("用户订阅")));
        // A copy is recognised by its name and judged by its address. If the plan's name is "A", a
        // profile "A" with the current address stays, a profile "A" with another address goes, and
        // a profile "B" with another address stays, unless "B" is one of the other recognised
        // names.
        if (userCopy && url->url != address) {
            // Logged before the erase, because the pointer refers to the profile that the list is
            // about to release.
            consoleLine(QStringLiteral("删除不匹配的旧用户订阅配置: ") + describe(*url));
            it = list.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    if (removed) {
        LumoraConfigChanges changes;
        changes.profiles = list;
        _appConfig->setState(changes);
    }

    // Here only the address counts, so a profile the user added under another name is reused as
    // well and no second download is made.
    const ProfileURL* present = nullptr;
    for (const ProfilePtr& profile : list) {
        const ProfileURL* url = asUrlProfile(profile);
        if (url && url->url == address) {
            present = url;
            break;
        }
    }
    if (present) {
        // The list holds shared pointers, so the flags are changed on a new object and not on the
        // one the settings store may still be using.
        auto kept = std::make_shared<ProfileURL>(*present);
        kept->showEditName = false;
        kept->showEditSource = false;
        ProfileList copy = list;
        for (ProfilePtr& profile : copy) {
            // The file name identifies the entry to swap. The list order stays the same, and the
            // same file is then set as the selected one.
            if (profile && profile->file == kept->file) {
                profile = kept;
            }
        }
        LumoraConfigChanges changes;
        changes.profiles = copy;
        changes.selectedFile = kept->file;
        _appConfig->setState(changes);
        snackBar(tr("用户订阅已存在并已激活"));
        co_return;
    }

    ProfileURL profile = ProfileURL::emptyBean();
    profile.url = address;
    profile.name = name;
    profile.showEditName = false;
    profile.showEditSource = false;
    // The list starts every run empty; the file an earlier run kept for this address is this
    // profile's own, and the new download replaces it instead of adding one file per start.
    const QString ownFile = _appConfig->storedFileOf(address).value_or(QString());
    // The guard is a local of the coroutine, so it is released on every way out, including the
    // early returns and a caught error.
    OverlayService::BusyGuard busy = _overlay ? _overlay->showBusy() : OverlayService::BusyGuard();
    QPointer<SubscriptionImport> self(this);
    try {
        const SubscriptionDownload done = co_await download(profile, ownFile);
        // Both may have gone while the download was suspended; without them there is no list to
        // add to and nobody to tell.
        if (!self || !_appConfig) {
            co_return;
        }
        const ProfileURL& added = done.profile;
        // Read again on purpose: the list may have changed during the download, and writing back
        // the earlier copy would drop those changes.
        ProfileList copy = _appConfig->profiles();
        copy.append(std::make_shared<ProfileURL>(added));
        LumoraConfigChanges changes;
        changes.profiles = copy;
        changes.selectedFile = added.file;
        // Must be read before setState(), which makes the answer true in either case. When the
        // download replaced the file that was already selected, the selection does not change, so
        // the new content is reloaded explicitly.
        const bool wasSelected = _appConfig->selectedFile() == added.file;
        _appConfig->setState(changes);
        if (wasSelected) {
            _appConfig->reloadProfileFile(added.file);
        }
        snackBar(tr("自动导入用户订阅成功并已激活（%1）").arg(done.routeText()));
    } catch (...) {
        if (self) {
            snackBar(tr("自动导入用户订阅异常: ") + importFailure(std::current_exception()));
        }
    }
}

// Removes the user's copies by name alone, whatever their address, unlike the import, which keeps
// one with the current address. The plan's name is compared only when there is a plan; without one
// the default name and the fixed text still apply.
void SubscriptionImport::_clearOldUserSubscriptions() {
    const SubscribeData* data = _auth ? _auth->subscribeData() : nullptr;
    const std::optional<QString> planName =
        data && data->plan ? std::optional<QString>(data->plan->name) : std::nullopt;
    const QString defaultName = QString::fromUtf8(kDefaultName);
    ProfileList list = _appConfig->profiles();
    bool removed = false;
    for (auto it = list.begin(); it != list.end();) {
        const ProfileURL* url = asUrlProfile(*it);
        if (url && (url->name == defaultName || url->name.contains(QStringLiteral("用户订阅")) ||
                    (planName && url->name == *planName))) {
            consoleLine(QStringLiteral("清理旧用户订阅配置: ") + describe(*url));
            it = list.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    // With nothing removed the settings are not written and no message is shown, so a user without
    // a subscription is not told about a clean-up at each start.
    if (!removed) {
        return;
    }
    LumoraConfigChanges changes;
    changes.profiles = list;
    _appConfig->setState(changes);
    snackBar(tr("已清理旧的用户订阅配置"));
}

// Decides by the host part alone whether a link is an install link; the scheme is not looked at.
// No value means another kind of link. An install link without "url" still gives a result, with an
// empty address that importLink() then refuses.
std::optional<InstallLink> SubscriptionImport::parseInstallLink(const QString& link) {
    // The whole link is decoded first, so a "url" value's own query becomes part of the link's.
    const QString decoded = QUrl::fromPercentEncoding(link.toUtf8());
    const QUrl uri(decoded, QUrl::TolerantMode);
    if (uri.host() != QLatin1String("install-config")) {
        return std::nullopt;
    }
    const QUrlQuery query(uri.query(QUrl::FullyDecoded));
    InstallLink result;
    if (query.hasQueryItem(QStringLiteral("url"))) {
        result.url = query.queryItemValue(QStringLiteral("url"), QUrl::FullyDecoded);
    }
    result.name = query.queryItemValue(QStringLiteral("name"), QUrl::FullyDecoded);
    return result;
}

// Returns true only once the profile is in the list. Another kind of link and a declined question
// return false without a message, while a bad address or a failed download also shows a snack bar.
QCoro::Task<bool> SubscriptionImport::importLink(QString link) {
    const std::optional<InstallLink> parsed = parseInstallLink(link);
    if (!parsed) {
        co_return false;
    }
    // Strict parsing reports malformed characters as invalid, where the tolerant mode used for the
    // outer link would try to repair them.
    const QUrl address(parsed->url, QUrl::StrictMode);
    // A link from outside must never make the program fetch anything but a web address.
    if (parsed->url.isEmpty() || !address.isValid() || address.host().isEmpty() ||
        !isHttpAddress(parsed->url)) {
        consoleLine(QStringLiteral("导入订阅链接有误: ") + parsed->url);
        snackBar(tr("导入订阅链接有误"));
        co_return false;
    }
    QPointer<SubscriptionImport> self(this);
    if (_overlay) {
        DialogSpec confirm;
        confirm.title = tr("导入订阅");
        confirm.text = tr("是否导入以下订阅？\n\n名称：") +
                       (parsed->name.isEmpty() ? tr("（未命名）") : parsed->name) + tr("\n来源：") +
                       address.host();
        confirm.buttons = {tr("取消"), tr("导入")};
        // The question has to be answered with one of its buttons: 0 cancels and 1 imports.
        confirm.dismissible = false;
        const DialogResult answer = co_await _overlay->showDialog(confirm);
        if (!self || answer.button != 1) {
            co_return false;
        }
    }
    ProfileURL profile = ProfileURL::emptyBean();
    profile.url = parsed->url;
    profile.name = parsed->name;
    OverlayService::BusyGuard busy = _overlay ? _overlay->showBusy() : OverlayService::BusyGuard();
    try {
        // No earlier file is passed here, unlike in the automatic import, which hands over the
        // file stored for its address.
        const SubscriptionDownload done = co_await download(profile);
        if (!self || !_appConfig) {
            co_return false;
        }
        ProfileList copy = _appConfig->profiles();
        copy.append(std::make_shared<ProfileURL>(done.profile));
        LumoraConfigChanges changes;
        changes.profiles = copy;
        // Only the list is changed: the selected file is not set, so importing a link does not by
        // itself switch the connection to it.
        _appConfig->setState(changes);
        snackBar(tr("导入成功（%1）").arg(done.routeText()));
        co_return true;
    } catch (...) {
        if (self) {
            snackBar(tr("导入异常: ") + importFailure(std::current_exception()));
        }
    }
    // Reached only after a caught error, since the try block returns on each of its own paths.
    co_return false;
}
