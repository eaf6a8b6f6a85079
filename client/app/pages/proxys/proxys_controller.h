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

    // Has the core test every member of `group` at once in one request (the members are under
    // test until its reply), puts the results into the model, then reloads once. A group test
    // the core cannot run counts as a failure of every member; a failed reload fails the call.
    QCoro::Task<> delayGroup(Group group);
    // Tests one member alone, then reloads.
    QCoro::Task<> delayProxy(QString name);
    // Chooses `name` in `group`, then reloads so the group's current member follows.
    QCoro::Task<> select(QString group, QString name);

private:
    // Marks `names` as under test.
    void startTesting(const QStringList& names);
    // Puts finished tests into the model in one change: each member's history gains its result
    // as the core recorded it, and the members are no longer under test.
    void recordDelays(const OrderedMap<qint64>& delays);

    Request* _request;
    AppConfigBase* _appConfig;
    CoreConfigBase* _coreConfig;
    QPointer<ProxysModel> _model;
};
