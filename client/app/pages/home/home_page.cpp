/*
 * Derives what the home screen shows from the app config, the core config and the account, and
 * runs the connect control. The getters work their values out from these sources on each call, and
 * attached() forwards the sources' change signals so that QML reads them again. The two busy flags
 * are the page's own state and take precedence in the status text. runClick() sets them, waits,
 * switches TUN or the system proxy, reports a failure and clears them at the end.
 */
#include "app/pages/home/home_page.h"

#include "app/bean/profile_url_bean.h"
#include "app/bean/subscribe_bean.h"
#include "app/component/overlay_service.h"
#include "app/exceptions/message_exception.h"
#include "app/pages/home/tun_watch.h"
#include "app/source/app_config.h"
#include "app/source/auth_manager.h"
#include "app/source/core_config.h"
#include "app/source/request_task.h"
#include "app/source/startup_settings.h"
#include "app/utils/utils.h"

#include <qcoro/qcorotimer.h>

#include <cmath>

namespace {

// Null when there is no active profile, when it is not a ProfileURL, or when it carries no
// userinfo. The result points into the profile, so callers read it at once and do not keep it.
const SubUserinfo* activeUserinfo(const AppConfig* app) {
    if (app == nullptr) {
        return nullptr;
    }
    const ProfilePtr active = app->active();
    const auto* url = dynamic_cast<const ProfileURL*>(active.get());
    return url != nullptr && url->userinfo ? &*url->userinfo : nullptr;
}

}  // namespace

HomePageState::HomePageState(QObject* parent) : PageState(parent) {}

void HomePageState::attached() {
    _appConfig = get<AppConfig>();
    _coreConfig = get<CoreConfig>();
    _auth = get<AuthManager>();
    get<TunWatch>();  // from now on TUN stopping on its own turns the switch off
    if (_auth) {
        // The three signals need the same signature, or the type of the list cannot be deduced.
        for (auto signal : {&AuthManager::isLoggedInChanged, &AuthManager::loginEmailChanged,
                            &AuthManager::subscribeDataChanged}) {
            connect(_auth, signal, this, &HomePageState::userChanged);
        }
        // Subscription data feeds both groups of properties: plan name and expiry text notify
        // through userChanged, the warning through planChanged.
        connect(_auth, &AuthManager::subscribeDataChanged, this, &HomePageState::planChanged);
    }
    if (_appConfig) {
        connect(_appConfig, &AppConfigBase::systemProxyChanged, this, &HomePageState::stateChanged);
        connect(_appConfig, &AppConfigBase::lumoraChanged, this, &HomePageState::stateChanged);
        connect(_appConfig, &AppConfigBase::lumoraChanged, this, &HomePageState::planChanged);
    }
    if (_coreConfig) {
        connect(_coreConfig, &CoreConfigBase::clashChanged, this, &HomePageState::stateChanged);
    }
    // Values read before this point came from null sources, so every group is announced once.
    emit userChanged();
    emit stateChanged();
    emit planChanged();
}

bool HomePageState::loggedIn() const {
    return _auth && _auth->isLoggedIn();
}

QString HomePageState::email() const {
    return _auth ? _auth->loginEmail() : QString();
}

QString HomePageState::planName() const {
    const SubscribeData* data = _auth ? _auth->subscribeData() : nullptr;
    return data != nullptr && data->plan ? data->plan->name : tr("未知");
}

QString HomePageState::formatExpireTime(const SubscribeData* data) {
    if (data == nullptr || !data->expiredAt) {
        return tr("未知");
    }
    const QDate date = QDateTime::fromSecsSinceEpoch(*data->expiredAt).date();
    // Month and day are padded to two digits: month 3 becomes "03".
    return QStringLiteral("%1-%2-%3")
        .arg(date.year())
        .arg(date.month(), 2, 10, QLatin1Char('0'))
        .arg(date.day(), 2, 10, QLatin1Char('0'));
}

QString HomePageState::_formatExpireTime() const {
    return formatExpireTime(_auth ? _auth->subscribeData() : nullptr);
}

bool HomePageState::tunIf() const {
    return _appConfig && _appConfig->tunIf();
}

bool HomePageState::idOpen() const {
    // While TUN is chosen the system proxy is not looked at, even if it is on.
    if (tunIf()) {
        return _coreConfig && _coreConfig->tunEnable();
    }
    return _appConfig && _appConfig->systemProxy();
}

QString HomePageState::statusText() const {
    if (_connecting) {
        return tr("正在连接VPN...");
    }
    if (_disconnecting) {
        return tr("正在断开VPN...");
    }
    return idOpen() ? tr("VPN已成功连接") : tr("VPN已断开连接");
}

bool HomePageState::hasUsage() const {
    const SubUserinfo* info = activeUserinfo(_appConfig);
    // A missing total counts as 0, and a total of 0 means there is no usage to show. usage()
    // relies on this to avoid dividing by zero.
    return info != nullptr && info->total.value_or(0) > 0;
}

double HomePageState::usage() const {
    if (!hasUsage()) {
        return 0;
    }
    const SubUserinfo& info = *activeUserinfo(_appConfig);
    // With 10 up, 30 down and a total of 100 this is 0.4. It is not capped, so traffic beyond the
    // total gives more than 1.
    return double(info.upload.value_or(0) + info.download.value_or(0)) / double(*info.total);
}

QString HomePageState::usageText() const {
    if (!hasUsage()) {
        return {};
    }
    const SubUserinfo& info = *activeUserinfo(_appConfig);
    return tr("已用 %1 / 共 %2")
        .arg(dataformat(info.upload.value_or(0) + info.download.value_or(0)),
             dataformat(*info.total));
}

std::optional<QDateTime> HomePageState::planExpiry() const {
    const SubscribeData* data = _auth ? _auth->subscribeData() : nullptr;
    if (data != nullptr && data->expiredAt) {
        return QDateTime::fromSecsSinceEpoch(*data->expiredAt);
    }
    const SubUserinfo* info = activeUserinfo(_appConfig);
    // An expire of 0 counts as no expiry here.
    if (info != nullptr && info->expire && *info->expire > 0) {
        return QDateTime::fromSecsSinceEpoch(*info->expire);
    }
    return std::nullopt;
}

QString HomePageState::warningText() const {
    QStringList warnings;
    if (const std::optional<QDateTime> expiry = planExpiry()) {
        const qint64 left = _now().secsTo(*expiry);
        // The limit is inclusive: exactly 3 days, 259200 seconds, still warns. Days are rounded
        // up, so 90000 seconds (1.04 days) reads as 2, and the last second still reads as 1 rather
        // than 0.
        if (left <= 0) {
            warnings << tr("套餐已到期");
        } else if (left <= qint64(kExpiryWarningDays) * 86400) {
            const auto days = static_cast<int>(std::ceil(double(left) / 86400.0));
            warnings << tr("套餐将于 %1 天后到期").arg(days);
        }
    }
    // Exactly 0.9 gives no warning yet. The percentage is rounded down, so 0.956 reads as 95.
    if (hasUsage() && usage() > kUsageWarning) {
        warnings << tr("流量已用 %1%").arg(static_cast<int>(std::floor(usage() * 100)));
    }
    return warnings.join(tr("，"));
}

// Both flags change together, so QML gets one stateChanged and none when nothing changed.
void HomePageState::setFlags(bool connecting, bool disconnecting) {
    if (_connecting == connecting && _disconnecting == disconnecting) {
        return;
    }
    _connecting = connecting;
    _disconnecting = disconnecting;
    emit stateChanged();
}

void HomePageState::click() {
    detachTask(runClick(), QStringLiteral("HomePage connecting"));
}

QCoro::Task<> HomePageState::runClick() {
    // One toggle at a time: a second click in the busy second would undo the first.
    if (_connecting || _disconnecting || !_appConfig || !_coreConfig) {
        co_return;
    }
    // Guarded pointers, because the page and the services may be destroyed while the coroutine is
    // suspended. After an await the code uses these locals and not the members.
    QPointer<HomePageState> self = this;
    QPointer<AppConfig> app = _appConfig;
    QPointer<CoreConfig> core = _coreConfig;
    QPointer<OverlayService> overlay = this->overlay();
    // Decides only which busy text is shown; the action itself is chosen after the wait.
    const bool connect = !idOpen();
    setFlags(connect, !connect);
    co_await QCoro::sleepFor(_busyDelay);
    if (!app || !core) {
        co_return;
    }
    // The direction is read again: the state may have changed during the wait.
    QString failure;
    bool tunRefused = false;
    try {
        if (app->tunIf()) {
            // True only when TUN is about to be opened. If closing fails, this stays false and the
            // switch keeps its position.
            tunRefused = !core->tunEnable();  // when it fails below
            if (core->tunEnable()) {
                co_await core->closeTun();
            } else {
                co_await core->openTun();
            }
        } else if (app->systemProxy()) {
            co_await app->closeProxy();
        } else {
            co_await app->openProxy();
        }
        // Reached only when the change did not throw, so a later exception no longer turns the TUN
        // switch off.
        tunRefused = false;
        // The user's own choice: what "启动时自动连接" restores at the next start.
        if (StartupSettings* startup = self ? self->get<StartupSettings>() : nullptr) {
            using Connection = StartupSettings::Connection;
            // The value is read back from the configs after the change instead of being taken from
            // the click. If the page is gone by now, nothing is remembered.
            startup->rememberConnection(
                app->tunIf()         ? (core->tunEnable() ? Connection::tun : Connection::off)
                : app->systemProxy() ? Connection::systemProxy
                                     : Connection::off);
        }
    } catch (const MessageException& e) {
        failure = e.message();
    } catch (...) {
        failure = tr("发生未知错误");
    }
    if (!failure.isEmpty() && overlay) {
        overlay->showSnackBar(failure);
    }
    // TUN that could not start is not on: the switch says so, as the message does.
    if (!failure.isEmpty() && tunRefused && app) {
        // From here idOpen() reports the system proxy, and the next click toggles that instead of
        // TUN.
        app->setTunIf(false);
    }
    if (self) {
        // Comes last, so clicks are ignored until the failure has been handled.
        self->setFlags(false, false);
    }
}

void HomePageState::changeTun(bool value) {
    if (value) {
        snackBar(tr("请注意 tun 模式需要以管理员运行该软件，否则将无法启用代理"));
    }
    if (_appConfig) {
        _appConfig->setTunIf(value);
    }
}
