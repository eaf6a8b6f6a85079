// ProxysModel: the proxies screen's store. It holds the groups shown as tabs, the core's "GLOBAL"
// group, every entry that group names, the chosen order of the rows and the members whose delay
// test is under way. It changes only through setState, which tells observers once per call which
// fields changed.
#pragma once

#include "app/bean/proxies_bean.h"
#include "app/enum/type_enum.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <optional>

// The fields a setState call assigns; an unset field is left as it is.
struct ProxysModelChanges {
    std::optional<std::optional<Group>> global;
    std::optional<SortType> sortType;
    std::optional<QList<Group>> groups;
    std::optional<QHash<QString, ProxyEntry>> proxiesMap;
    std::optional<QSet<QString>> testing;
};

class ProxysModelBase : public QObject {
    Q_OBJECT

public:
    // Which fields one setState call changed.
    enum Field {
        Groups = 0x1,
        Global = 0x2,
        Sort = 0x4,
        ProxiesMap = 0x8,
        Testing = 0x10,
    };
    Q_DECLARE_FLAGS(Fields, Field)
    Q_FLAG(Fields)

    explicit ProxysModelBase(QObject* parent = nullptr);

    // The selector groups shown as tabs, in display order.
    const QList<Group>& groups() const { return _groups; }
    // The core's "GLOBAL" group as last loaded.
    const std::optional<Group>& global() const { return _global; }
    SortType sortType() const { return _sortType; }
    // The entries named in the "GLOBAL" group, by name.
    const QHash<QString, ProxyEntry>& proxiesMap() const { return _proxiesMap; }
    // Members whose delay test has been started and has not answered yet.
    const QSet<QString>& testing() const { return _testing; }

    // Assigns every given field; observers see one `changed` with the fields whose value differs
    // (none when nothing differs).
    void setState(ProxysModelChanges changes);

signals:
    void changed(ProxysModelBase::Fields fields);

private:
    QList<Group> _groups;
    std::optional<Group> _global;
    SortType _sortType = SortType::Default;
    QHash<QString, ProxyEntry> _proxiesMap;
    QSet<QString> _testing;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(ProxysModelBase::Fields)

// The store the proxies module binds: one per visit of the proxies screen.
class ProxysModel : public ProxysModelBase {
    Q_OBJECT

public:
    using ProxysModelBase::ProxysModelBase;
};
