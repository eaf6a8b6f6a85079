#include "app/component/drawer_component.h"

#include "app/component/url_launcher.h"
#include "app/pages/index/index_desktop_page.h"
#include "app/pages/menu_route.h"
#include "app/source/request.h"
#include "app/utils/build_settings.h"
#include "app/utils/utils.h"

#include <QUrl>

#include <algorithm>

AppDrawerState::AppDrawerState(QObject* parent) : PageState(parent) {
    // Both lists start full of zeros and tick() drops one value for each it adds, so they stay at
    // 60 entries and removeFirst() never meets an empty list.
    _upHistory.fill(0, kHistorySeconds);
    _downHistory.fill(0, kHistorySeconds);
    _ticker.setInterval(1000);
    connect(&_ticker, &QTimer::timeout, this, &AppDrawerState::tick);
}

AppDrawerState::~AppDrawerState() = default;

KeyedListModelBase* AppDrawerState::menu() const {
    return get<MainMenu>();
}

void AppDrawerState::setPageController(IndexDesktopPageState* controller) {
    if (_pageController == controller) {
        return;
    }
    if (_pageController) {
        // Without this the replaced controller would still trigger followPages() on its own page
        // changes.
        disconnect(_pageController, nullptr, this, nullptr);
    }
    _pageController = controller;
    if (_pageController) {
        connect(_pageController, &IndexDesktopPageState::currentIndexChanged, this,
                &AppDrawerState::followPages);
        // Adopts the page the new controller is already on, since connecting alone reports only
        // later changes.
        followPages();
    }
    emit pageControllerChanged();
}

// The page view came to rest on another page by any means: the highlight follows, without
// navigating again.
void AppDrawerState::followPages() {
    if (_pageController) {
        setCurrentIndex(_pageController->currentIndex());
    }
}

void AppDrawerState::setCurrentIndex(int index) {
    if (_currentIndex == index) {
        return;
    }
    _currentIndex = index;
    emit currentIndexChanged();
}

void AppDrawerState::select(int index) {
    // The highlight moves first, so if the jump then reports this same index, followPages() finds
    // nothing to change and emits no second signal.
    setCurrentIndex(index);
    if (_pageController) {
        _pageController->jumpToPage(index);
    }
}

void AppDrawerState::openWebsite() {
    const QUrl site(QString::fromUtf8(BuildSettings::defaultWebsiteUrl));
    if (auto* launcher = get<UrlLauncher>(); launcher && site.isValid()) {
        launcher->open(site);
    }
}

QString AppDrawerState::speedText() const {
    return QStringLiteral("↑ ") + dataformat(_speed.up) + QStringLiteral("/s\n↓ ") +
           dataformat(_speed.down) + QStringLiteral("/s");
}

bool AppDrawerState::trafficLive() const {
    return _traffic && _traffic->isUp();
}

qreal AppDrawerState::historyMax() const {
    // Starting at 1 keeps the graph's full height above zero when both histories hold only zeros.
    qreal top = 1;
    for (const QList<qreal>* series : {&_upHistory, &_downHistory}) {
        for (const qreal value : *series) {
            top = std::max(top, value);
        }
    }
    return top;
}

void AppDrawerState::setSpeed(NetSpeed speed) {
    if (_speed == speed) {
        return;
    }
    _speed = speed;
    emit speedChanged();
}

void AppDrawerState::takeSample(std::optional<NetSpeed> sample) {
    setSpeed(sample.value_or(NetSpeed{}));
    // The core sends one sample a second: the graph moves with it, so the speed and the graph
    // are redrawn in the same frame.
    tick();
}

namespace {

// Whether shifting `series` by one and appending `value` leaves it as it is.
bool shiftKeeps(const QList<qreal>& series, qreal value) {
    return std::all_of(series.begin(), series.end(), [value](qreal v) { return v == value; });
}

}  // namespace

void AppDrawerState::tick() {
    const auto up = static_cast<qreal>(std::max<qint64>(_speed.up, 0));
    const auto down = static_cast<qreal>(std::max<qint64>(_speed.down, 0));
    // A flat line that stays flat (no traffic) is not drawn again: a window at rest draws
    // nothing.
    if (shiftKeeps(_upHistory, up) && shiftKeeps(_downHistory, down)) {
        return;
    }
    _upHistory.removeFirst();
    _upHistory.append(up);
    _downHistory.removeFirst();
    _downHistory.append(down);
    emit historyChanged();
}

void AppDrawerState::attached() {
    emit attachedChanged();
    Request* request = get<Request>();
    if (!request) {
        return;
    }
    _traffic =
        std::make_unique<LiveStream<NetSpeed>>(this, [request] { return request->traffic(); });
    // While the stream is down the speed reads 0, not the last sample for ever, and the graph
    // moves on by itself (its samples move it while the stream delivers).
    _traffic->setOnUpChanged([this](bool up) {
        if (up) {
            _ticker.stop();
        } else {
            setSpeed(NetSpeed{});
            _ticker.start();
        }
        emit trafficLiveChanged();
    });
    _traffic->start([this](std::optional<NetSpeed> sample) { takeSample(sample); });
    if (!_traffic->isUp()) {
        _ticker.start();
    }
}
