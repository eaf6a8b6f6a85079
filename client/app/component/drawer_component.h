// The side menu of the main window: the menu entries kept in step with the page view, the
// "购买会员" link, and the core's live speed with a graph of the last minute.
#pragma once

#include "app/bean/net_speed.h"
#include "app/component/keyed_list_model.h"
#include "app/pages/index/index_desktop_page.h"
#include "app/pages/page_state.h"
#include "app/source/live_stream.h"

#include <QList>
#include <QPointer>
#include <QTimer>

#include <memory>

class AppDrawerState : public PageState {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(KeyedListModelBase* menu READ menu NOTIFY attachedChanged)
    // The page controller shared with the main window's page view.
    Q_PROPERTY(IndexDesktopPageState* pageController READ pageController WRITE setPageController
                   NOTIFY pageControllerChanged)
    Q_PROPERTY(int currentIndex READ currentIndex NOTIFY currentIndexChanged)
    // "↑ 1.5 KB/s\n↓ 3.0 MB/s"
    Q_PROPERTY(QString speedText READ speedText NOTIFY speedChanged)
    // Whether the traffic stream delivers right now (the speed reads 0 while it does not).
    Q_PROPERTY(bool trafficLive READ trafficLive NOTIFY trafficLiveChanged)
    // One value per second for the last minute, oldest first, in bytes per second.
    Q_PROPERTY(QList<qreal> upHistory READ upHistory NOTIFY historyChanged)
    Q_PROPERTY(QList<qreal> downHistory READ downHistory NOTIFY historyChanged)
    // The largest value in view (at least 1), the graph's full height.
    Q_PROPERTY(qreal historyMax READ historyMax NOTIFY historyChanged)

public:
    static constexpr int kHistorySeconds = 60;

    explicit AppDrawerState(QObject* parent = nullptr);
    ~AppDrawerState() override;

    KeyedListModelBase* menu() const;
    IndexDesktopPageState* pageController() const { return _pageController; }
    void setPageController(IndexDesktopPageState* controller);
    int currentIndex() const { return _currentIndex; }
    NetSpeed speed() const { return _speed; }
    QString speedText() const;
    bool trafficLive() const;
    QList<qreal> upHistory() const { return _upHistory; }
    QList<qreal> downHistory() const { return _downHistory; }
    qreal historyMax() const;

    // A click on menu entry `index`.
    Q_INVOKABLE void select(int index);
    // "购买会员": the service's website in the browser.
    Q_INVOKABLE void openWebsite();

    // Takes the current speed into the graph: with each sample, and once a second while the
    // stream is down.
    void tick();
    // A traffic sample as the stream delivers it (nothing counts as 0 and 0); moves the graph.
    void takeSample(std::optional<NetSpeed> sample);

signals:
    void attachedChanged();
    void pageControllerChanged();
    void currentIndexChanged();
    void speedChanged();
    void trafficLiveChanged();
    void historyChanged();

protected:
    void attached() override;

private:
    void setCurrentIndex(int index);
    void followPages();
    void setSpeed(NetSpeed speed);

    QPointer<IndexDesktopPageState> _pageController;
    int _currentIndex = 0;
    NetSpeed _speed;
    QList<qreal> _upHistory;
    QList<qreal> _downHistory;
    QTimer _ticker;
    std::unique_ptr<LiveStream<NetSpeed>> _traffic;
};
