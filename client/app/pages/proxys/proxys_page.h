// The proxies screen's state: the tabs (one per selector group) and, for each tab, its rows as a
// list model updated in place, so a reload, a selection or a delay result redraws only the rows
// it changed even with thousands of proxies. Also the screen's handlers: selection, the group
// and single-member delay tests, the sort sheet and the test button that follows scrolling.
#pragma once

#include "app/component/keyed_list_model.h"
#include "app/pages/page_state.h"
#include "app/pages/proxys/model/proxie_show_bean.h"
#include "app/pages/proxys/model/proxys_model.h"

#include <qcoro/qcorotask.h>
#include <QHash>
#include <QPointer>
#include <QStringList>

class ProxysController;

// One row: a member as getShowList gives it, whether it is its group's current member, and
// whether its delay test is under way.
struct ProxyRow {
    ProxieShow show;
    bool selected = false;
    bool testing = false;
};

// How a delay figure is drawn: its colour class. "testing" and "none" show no colour.
namespace ProxyDelayText {
// "..." while testing, nothing without a test, "超时" after a failed one, else "<ms>ms".
QString text(const ProxyRow& row);
// "testing", "none", "failed", "good" (up to 300 ms), "fair" (up to 800 ms) or "poor".
QString level(const ProxyRow& row);
}  // namespace ProxyDelayText

// A group's rows. Roles: name, subTitle, delay, delayText, delayLevel, selected, testing.
class ProxyRowsModel : public KeyedListModel<ProxyRow> {
    Q_OBJECT

public:
    explicit ProxyRowsModel(QObject* parent = nullptr);
};

// One tab. Roles: name, now, type, rows (the group's ProxyRowsModel).
struct ProxyTab {
    QString name;
    QString now;
    QString type;
    ProxyRowsModel* rows = nullptr;
};

class ProxyTabsModel : public KeyedListModel<ProxyTab> {
    Q_OBJECT

public:
    explicit ProxyTabsModel(QObject* parent = nullptr);
};

class ProxysPageState : public PageState {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(KeyedListModelBase* tabs READ tabs CONSTANT)
    Q_PROPERTY(int sortType READ sortType NOTIFY sortTypeChanged)
    Q_PROPERTY(QStringList sortNames READ sortNames CONSTANT)
    // Whether the delay-test button shows: hidden while the user scrolls down a list.
    Q_PROPERTY(bool testButtonShown READ testButtonShown NOTIFY testButtonShownChanged)

public:
    explicit ProxysPageState(QObject* parent = nullptr);
    ~ProxysPageState() override;

    KeyedListModelBase* tabs() const;
    int sortType() const;
    QStringList sortNames() const;
    bool testButtonShown() const { return _testButtonShown; }

    // The rows of the tab of `group` (null for an unknown group).
    ProxyRowsModel* rowsOf(const QString& group) const { return _rows.value(group); }

    // Tests the delays of the group of tab `index` behind the busy overlay; nothing without
    // groups.
    Q_INVOKABLE void testDelay(int index);
    QCoro::Task<> handleTestDelay(int index);
    // Tests one member alone; its row shows "..." until the result arrives.
    Q_INVOKABLE void testMember(const QString& name);
    // Chooses `name` in `group`.
    Q_INVOKABLE void select(const QString& group, const QString& name);
    // Opens the sort sheet built from `sheet` (a QML Component).
    Q_INVOKABLE void sortAction(QObject* sheet);
    // Applies a sort type (SortType's value) and closes the sheet.
    Q_INVOKABLE void sort(int sortType);
    // The current list's scroll position changed to `position`.
    Q_INVOKABLE void scrollListener(qreal position);

signals:
    void sortTypeChanged();
    void testButtonShownChanged();

protected:
    void attached() override;

private:
    void refresh(ProxysModelBase::Fields fields);
    void setTestButtonShown(bool shown);

    QPointer<ProxysController> _controller;
    ProxyTabsModel* _tabs;
    QHash<QString, ProxyRowsModel*> _rows;  // by group name, owned by this state
    // What the rows were last built from, to rebuild only the groups a change touches.
    QHash<QString, Group> _shownGroups;
    QHash<QString, ProxyEntry> _shownMap;
    QSet<QString> _shownTesting;
    bool _testButtonShown = true;
    qreal _lastScroll = 0;
};
