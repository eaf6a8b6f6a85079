// ProxysController: fills the proxies store from the core's listing, decides which groups become
// tabs and in which order, turns a group's members into rows, runs delay tests and switches a
// group's member. It keeps no state of its own: everything it learns goes into ProxysModel.
#pragma once

#include "app/pages/proxys/model/proxie_show_bean.h"
#include "app/pages/proxys/model/proxys_model.h"

#include <qcoro/qcorotask.h>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <memory>

class AppConfigBase;
class CoreConfigBase;
class Request;

class ProxysController : public QObject {
    Q_OBJECT

public:
    // Tests in flight at once during a group test unless set otherwise: enough to test a large
    // group quickly, few enough that the core and the nodes are not flooded.
    static constexpr int kDefaultDelayConcurrency = 16;
    // Qt 6.4's network access manager opens at most six connections to one host and queues the
    // rest, where the HTTP client's connect time-out keeps running: a test queued behind slow
    // ones would fail without ever reaching the core. So no more than this are started at once.
    static constexpr int kControllerConnections = 6;

    ProxysController(Request* request, AppConfigBase* appConfig, CoreConfigBase* coreConfig,
                     ProxysModel* model, QObject* parent = nullptr);

    ProxysModel* model() const { return _model; }

    // Loads the groups; called when the screen opens.
    QCoro::Task<> initState();
    // Reads the core's listing into the model. Fails, leaving the model as it was, when the core
    // cannot be reached or its listing has no "GLOBAL" group.
    QCoro::Task<> getProxies();

    // The rows of `group`'s members in the model's order.
    QList<ProxieShow> getShowList(const Group& group) const;
    // The same from explicit state (what getShowList uses).
    static QList<ProxieShow> showList(const Group& group,
                                      const QHash<QString, ProxyEntry>& proxiesMap,
                                      SortType sortType);
    static ProxieShow showRow(const QString& name, const QHash<QString, ProxyEntry>& proxiesMap);

    void sort(SortType sortType);

    // Tests every member of `group`, at most delayConcurrency() at once, each result reaching the
    // model as it arrives; then reloads once. A failed test counts as a failure of that member
    // only; a failed reload fails the call.
    QCoro::Task<> delayGroup(Group group);
    // Tests one member alone, then reloads.
    QCoro::Task<> delayProxy(QString name);
    // Chooses `name` in `group`, then reloads so the group's current member follows.
    QCoro::Task<> select(QString group, QString name);

    // The setting: how many tests a group test may have in flight (at least 1).
    int delayConcurrency() const { return _delayConcurrency; }
    void setDelayConcurrency(int limit);
    // What a group test starts at once: the setting, within what the connection to the core
    // carries.
    int effectiveDelayConcurrency() const {
        return std::min(_delayConcurrency, kControllerConnections);
    }

private:
    struct DelayQueue;
    QCoro::Task<> runDelayTests(QStringList names);
    static QCoro::Task<> delayWorker(QPointer<ProxysController> self,
                                     std::shared_ptr<DelayQueue> queue);
    // Puts a finished test into the model: the member's history gains the result as the core
    // recorded it, and the member is no longer under test.
    void recordDelay(const QString& name, qint64 delay);

    Request* _request;
    AppConfigBase* _appConfig;
    CoreConfigBase* _coreConfig;
    QPointer<ProxysModel> _model;
    int _delayConcurrency = kDefaultDelayConcurrency;
};
