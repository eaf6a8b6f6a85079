/*
 * Notices when the core's TUN goes off while the app still has it chosen, then turns the switch
 * off and tells the user why. A timer polls the core while both configs say TUN is on, and a
 * matching error in the log triggers a reading at once. The log only prompts check(); the core's
 * own answer decides.
 */
#include "app/pages/home/tun_watch.h"

#include "app/component/overlay_service.h"
#include "app/source/app_config.h"
#include "app/source/core_config.h"
#include "app/source/logs_subscription.h"
#include "app/source/request.h"
#include "app/source/request_task.h"

TunWatch::TunWatch(Request* request, AppConfig* app, CoreConfig* core, LogsSubscription* logs,
                   OverlayService* overlay, QObject* parent)
    : QObject(parent), _request(request), _app(app), _core(core), _logs(logs), _overlay(overlay) {
    _poll.setInterval(std::chrono::seconds(2));
    connect(&_poll, &QTimer::timeout, this,
            [this] { detachTask(check(), QStringLiteral("TunWatch reading the core")); });
    if (_app) {
        connect(_app, &AppConfigBase::lumoraChanged, this, &TunWatch::follow);
    }
    if (_core) {
        connect(_core, &CoreConfigBase::clashChanged, this, &TunWatch::follow);
    }
    if (_logs) {
        connect(_logs, &LogsSubscription::lineAppended, this, [this] {
            const auto& lines = _logs->lines();
            if (!lines.empty() && lines.back().type == LogLevel::error &&
                lines.back().payload.startsWith(QLatin1String(kStoppedPrefix))) {
                detachTask(check(), QStringLiteral("TunWatch reading the core"));
            }
        });
    }
    // The signals report later changes only, so a TUN that is already on is picked up here.
    follow();
}

void TunWatch::follow() {
    const bool watching = _app && _core && _app->tunIf() && _core->tunEnable();
    // Starting a running QTimer restarts its interval, so frequent config signals could keep
    // putting the next reading off.
    if (watching && !_poll.isActive()) {
        _poll.start();
    } else if (!watching) {
        _poll.stop();
    }
}

QString TunWatch::lastReason() const {
    if (_logs) {
        const auto& lines = _logs->lines();
        // Searched from the end, so the newest matching error gives the reason, with its prefix
        // cut off.
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
            if (it->type == LogLevel::error &&
                it->payload.startsWith(QLatin1String(kStoppedPrefix))) {
                return it->payload.mid(int(qstrlen(kStoppedPrefix)));
            }
        }
    }
    return tr("TUN设备已不可用");
}

QCoro::Task<> TunWatch::check() {
    // One reading at a time; the shown state changes only when TUN was on and now is not.
    if (_checking || !_request || !_app || !_core || !_core->tunEnable()) {
        co_return;
    }
    _checking = true;
    QPointer<TunWatch> self = this;
    std::optional<Config> now;
    try {
        now = co_await _request->getConfigs();
    } catch (...) {
        // The core not answering is not TUN failing: the next reading tells.
    }
    // The watch may have been destroyed during the await, so no member is touched before this
    // test.
    if (!self) {
        co_return;
    }
    _checking = false;
    // An answer without a tun section, or without its enable value, counts as off; no answer at
    // all changes nothing.
    const bool on = now && now->tun && now->tun->enable.value_or(false);
    if (!now || on) {
        co_return;
    }
    // The store follows the core, so the connect control and its texts show the state too.
    co_await _core->asyncConfig();
    if (!self || !_app) {
        co_return;
    }
    // If the choice was already withdrawn while waiting, there is nothing to turn off and no
    // message appears.
    if (_app->tunIf()) {
        _app->setTunIf(false);
        if (_overlay) {
            _overlay->showSnackBar(tr("TUN模式已关闭: ") + lastReason());
        }
    }
}
