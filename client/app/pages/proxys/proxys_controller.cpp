#include "app/pages/proxys/proxys_controller.h"

#include "app/exceptions/message_exception.h"
#include "app/source/app_config.h"
#include "app/source/core_config.h"
#include "app/source/request.h"

#include <QDateTime>

#include <algorithm>
#include <vector>

namespace {

// Takes the last entry as the newest, which matches recordDelay appending at the end. An empty
// history gives -1, the row's value for "none recorded".
qint64 lastDelay(const QList<History>& history) {
    return history.isEmpty() ? -1 : history.constLast().delay;
}

// Tested rows first, fastest first; then the failed ones (0); then the untested ones (-1).
int delayRank(qint64 delay) {
    if (delay > 0) {
        return 0;
    }
    return delay == 0 ? 1 : 2;
}

// True for names that parse as a UsedProxy value. getProxies leaves these out of the map and the
// tabs, so showRow shows them by their bare name.
bool isBuiltIn(const QString& name) {
    return fromWire<UsedProxy>(name).has_value();
}

}  // namespace

ProxysController::ProxysController(Request* request, AppConfigBase* appConfig,
                                   CoreConfigBase* coreConfig, ProxysModel* model, QObject* parent)
    : QObject(parent),
      _request(request),
      _appConfig(appConfig),
      _coreConfig(coreConfig),
      _model(model) {}

QCoro::Task<> ProxysController::initState() {
    auto task = getProxies();
    co_await std::move(task);
}

QCoro::Task<> ProxysController::getProxies() {
    QPointer<ProxysController> self(this);
    auto task = _request->getProxies();
    const Proxies proxies = co_await std::move(task);
    if (!self || !_model) {
        co_return;
    }
    const QString globalName = toWire(UsedProxy::GLOBAL);
    const ProxyEntry* globalEntry = proxies.proxies.find(globalName);
    const Group* global = globalEntry ? std::get_if<Group>(globalEntry) : nullptr;
    if (!global) {
        throw MessageException(tr("代理列表中没有 GLOBAL 代理组"));
    }
    QList<Group> groups;
    QHash<QString, ProxyEntry> proxiesMap;
    proxiesMap.reserve(global->all.size());
    for (const QString& name : global->all) {
        if (isBuiltIn(name)) {
            continue;
        }
        const ProxyEntry* entry = proxies.proxies.find(name);
        if (!entry) {
            continue;  // named but not listed: the row shows the bare name
        }
        proxiesMap.insert(entryName(*entry), *entry);
        const Group* group = std::get_if<Group>(entry);
        if (group && group->type == GroupType::Selector) {
            groups.append(*group);
        }
    }
    if (_coreConfig && _coreConfig->clash().mode == Mode::Global) {
        groups.prepend(*global);
    }
    ProxysModelChanges changes;
    changes.groups = std::move(groups);
    changes.proxiesMap = std::move(proxiesMap);
    changes.global = std::optional<Group>(*global);
    _model->setState(std::move(changes));
}

ProxieShow ProxysController::showRow(const QString& name,
                                     const QHash<QString, ProxyEntry>& proxiesMap) {
    const auto it = proxiesMap.constFind(name);
    if (it == proxiesMap.constEnd()) {
        // Covers built-in names as well as names the core did not list, since neither is in the
        // map.
        return ProxieShow{name, QString(), -1};
    }
    if (const Group* group = std::get_if<Group>(&*it)) {
        // The subtitle joins the kind and the current member: a kind shown as "X" with member "a"
        // reads "X [a]".
        return ProxieShow{
            group->name,
            displayValue(group->type) + QStringLiteral(" [") + group->now + QStringLiteral("]"),
            lastDelay(group->history)};
    }
    const Proxy& proxy = std::get<Proxy>(*it);
    return ProxieShow{proxy.name, proxy.type.value_or(QString()), lastDelay(proxy.history)};
}

QList<ProxieShow> ProxysController::showList(const Group& group,
                                             const QHash<QString, ProxyEntry>& proxiesMap,
                                             SortType sortType) {
    QList<ProxieShow> rows;
    rows.reserve(group.all.size());
    for (const QString& name : group.all) {
        rows.append(showRow(name, proxiesMap));
    }
    switch (sortType) {
        case SortType::Default:
            break;
        case SortType::Name:
            // Compares by character code, not by language rules, so "Zoo" comes before "apple".
            // Equal names keep the core's order.
            std::stable_sort(
                rows.begin(), rows.end(),
                [](const ProxieShow& a, const ProxieShow& b) { return a.name < b.name; });
            break;
        case SortType::Delay:
            // Without a single measured row the core's order says more than any sort.
            if (std::any_of(rows.cbegin(), rows.cend(),
                            [](const ProxieShow& row) { return row.delay > 0; })) {
                // Delays of -1, 120, 0, 80 come out as 80, 120, 0, -1.
                std::stable_sort(rows.begin(), rows.end(),
                                 [](const ProxieShow& a, const ProxieShow& b) {
                                     const int ra = delayRank(a.delay);
                                     const int rb = delayRank(b.delay);
                                     if (ra != rb) {
                                         return ra < rb;
                                     }
                                     // Within the failed or the untested rows this is false both
                                     // ways, which makes them equal and lets the stable sort keep
                                     // the core's order.
                                     return ra == 0 && a.delay < b.delay;
                                 });
            }
            break;
    }
    return rows;
}

QList<ProxieShow> ProxysController::getShowList(const Group& group) const {
    if (!_model) {
        return {};
    }
    return showList(group, _model->proxiesMap(), _model->sortType());
}

void ProxysController::sort(SortType sortType) {
    if (_model) {
        ProxysModelChanges changes;
        changes.sortType = sortType;
        _model->setState(std::move(changes));
    }
}

QCoro::Task<> ProxysController::delayGroup(Group group) {
    QPointer<ProxysController> self(this);
    QStringList names;
    names.reserve(group.all.size());
    for (const QString& name : group.all) {
        if (!names.contains(name)) {
            names.append(name);
        }
    }
    if (names.isEmpty() || !_model) {
        co_return;
    }
    startTesting(names);
    const QString url = _appConfig ? _appConfig->lumora().delayTestUrl : QString();
    OrderedMap<qint64> delays;
    try {
        auto test = _request->getGroupDelay(group.name, url, names.size());
        delays = co_await std::move(test);
    } catch (const std::exception&) {
        // Refused or unanswered: every member counts as failed, as the core would record it.
    }
    if (!self) {
        co_return;
    }
    // Members the reply does not name (or all, when it failed) failed.
    OrderedMap<qint64> results;
    results.reserve(names.size());
    for (const QString& name : names) {
        const qint64* delay = delays.find(name);
        results.insert(name, delay ? *delay : 0);
    }
    recordDelays(results);
    auto reload = getProxies();
    co_await std::move(reload);
}

QCoro::Task<> ProxysController::delayProxy(QString name) {
    QPointer<ProxysController> self(this);
    if (!_model) {
        co_return;
    }
    startTesting({name});
    const QString url = _appConfig ? _appConfig->lumora().delayTestUrl : QString();
    qint64 delay = 0;  // what the core records for a failed test
    try {
        auto test = _request->getProxyDelay(name, url);
        delay = (co_await std::move(test)).value_or(0);
    } catch (const std::exception&) {
        delay = 0;  // refused, timed out, or unknown to the core: a failed test
    }
    if (!self) {
        co_return;
    }
    OrderedMap<qint64> result;
    result.insert(name, delay);
    recordDelays(result);
    auto reload = getProxies();
    co_await std::move(reload);
}

void ProxysController::startTesting(const QStringList& names) {
    if (!_model) {
        return;
    }
    QSet<QString> testing = _model->testing();
    for (const QString& name : names) {
        testing.insert(name);
    }
    ProxysModelChanges changes;
    changes.testing = std::move(testing);
    _model->setState(std::move(changes));
}

void ProxysController::recordDelays(const OrderedMap<qint64>& delays) {
    if (!_model) {
        return;
    }
    ProxysModelChanges changes;
    QSet<QString> testing = _model->testing();
    QHash<QString, ProxyEntry> map = _model->proxiesMap();
    const QString now = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    for (const auto& [name, delay] : delays) {
        testing.remove(name);
        if (auto it = map.find(name); it != map.end()) {
            std::visit([&](auto& entry) { entry.history.append(History{now, delay}); }, *it);
        }
    }
    changes.testing = std::move(testing);
    changes.proxiesMap = std::move(map);
    _model->setState(std::move(changes));
}

QCoro::Task<> ProxysController::select(QString group, QString name) {
    QPointer<ProxysController> self(this);
    // The store is not touched until the core has accepted the change; a refusal is thrown to the
    // caller and skips the reload. The new member then shows through the reloaded group.
    auto change = _request->changeProxy(group, name);
    co_await std::move(change);
    if (!self) {
        co_return;
    }
    auto reload = getProxies();
    co_await std::move(reload);
}
