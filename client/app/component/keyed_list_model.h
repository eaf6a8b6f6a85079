// The list model every list on screen builds on (proxy rows, connection rows, log lines, profile
// cards, menu entries): rows with a unique key and named roles, changed in place (insert,
// remove, change by key) and synchronised from a new snapshot in one pass, so views keep their
// scroll position and delegates and only the rows that changed are redrawn.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QVariant>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

// What QML sees of every keyed list: its row count.
class KeyedListModelBase : public QAbstractListModel {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    explicit KeyedListModelBase(QObject* parent = nullptr);
    int count() const { return rowCount(); }

signals:
    void countChanged();
};

// `Row` is a plain record; `keyOf` gives its key, unique within the list. Roles are numbered from
// Qt::UserRole in the order given.
template <typename Row, typename Key = QString>
class KeyedListModel : public KeyedListModelBase {
public:
    struct Role {
        QByteArray name;
        std::function<QVariant(const Row&)> value;
    };

    // The roles whose values differ between two rows of the same key: bit i for role i.
    using Differ = std::function<quint64(const Row& before, const Row& after)>;

    KeyedListModel(std::vector<Role> roles, std::function<Key(const Row&)> keyOf,
                   QObject* parent = nullptr)
        : KeyedListModelBase(parent), _roles(std::move(roles)), _keyOf(std::move(keyOf)) {
        if (_roles.size() > 64) {
            throw std::invalid_argument("a keyed list has at most 64 roles");
        }
    }

    // Tells which roles changed without making their values (the default compares every role's
    // value): for rows whose values are texts made from numbers, comparing the numbers is far
    // cheaper than making and comparing the texts.
    void setDiffer(Differ differ) { _differ = std::move(differ); }

    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : static_cast<int>(_rows.size());
    }

    QVariant data(const QModelIndex& index, int role) const override {
        const int r = role - Qt::UserRole;
        if (!checkIndex(index,
                        CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid) ||
            r < 0 || r >= static_cast<int>(_roles.size())) {
            return {};
        }
        return _roles[r].value(_rows[index.row()]);
    }

    QHash<int, QByteArray> roleNames() const override {
        QHash<int, QByteArray> names;
        for (int i = 0; i < static_cast<int>(_roles.size()); ++i) {
            names.insert(Qt::UserRole + i, _roles[i].name);
        }
        return names;
    }

    // The role number of `name`, -1 when there is none.
    int role(const QByteArray& name) const {
        for (int i = 0; i < static_cast<int>(_roles.size()); ++i) {
            if (_roles[i].name == name) {
                return Qt::UserRole + i;
            }
        }
        return -1;
    }

    const QList<Row>& rows() const { return _rows; }
    int indexOf(const Key& key) const { return _index.value(key, -1); }
    const Row* find(const Key& key) const {
        const int row = indexOf(key);
        return row < 0 ? nullptr : &_rows[row];
    }

    // Inserts `row` at `position` (the end when out of range). Throws std::invalid_argument when
    // its key is in the list already: a key names one row.
    void insert(Row row, int position = -1) {
        const Key key = _keyOf(row);
        if (_index.contains(key)) {
            throw std::invalid_argument("a row with this key is in the list already");
        }
        if (position < 0 || position > rowCount()) {
            position = rowCount();
        }
        beginInsertRows({}, position, position);
        _rows.insert(position, std::move(row));
        reindexFrom(position);
        endInsertRows();
    }

    // Removes the row of `key`; false when there is none.
    bool remove(const Key& key) {
        const int row = indexOf(key);
        if (row < 0) {
            return false;
        }
        beginRemoveRows({}, row, row);
        _rows.removeAt(row);
        _index.remove(key);
        reindexFrom(row);
        endRemoveRows();
        return true;
    }

    // Replaces the row with the key of `row`; only roles whose value differs are reported.
    // False when no row has that key.
    bool change(Row row) {
        const int index = indexOf(_keyOf(row));
        if (index < 0) {
            return false;
        }
        assignAt(index, std::move(row));
        flushChanges();
        return true;
    }

    // Makes the list equal to `snapshot` (later rows with a key seen before are dropped). Rows
    // are matched by key: rows whose key left are removed, new keys inserted where the snapshot
    // has them, kept rows changed in place, and a changed order of kept rows is one layout
    // change. Rows are matched through a hash of keys, never by searching the old list.
    // Changed rows next to each other with the same changed roles are reported as one range.
    void sync(QList<Row> snapshot) {
        const QHash<Key, int> wanted = positions(snapshot);
        removeRowsNotIn(wanted);
        reorderKeptRows(wanted);
        insertAndChange(std::move(snapshot));
    }

    // Empties the list.
    void clear() {
        if (_rows.isEmpty()) {
            return;
        }
        beginResetModel();
        _rows.clear();
        _index.clear();
        endResetModel();
    }

private:
    void reindexFrom(int first) {
        for (int i = first; i < _rows.size(); ++i) {
            _index.insert(_keyOf(_rows[i]), i);
        }
    }

    quint64 changedRoles(const Row& before, const Row& after) const {
        if (_differ) {
            return _differ(before, after);
        }
        quint64 changed = 0;
        for (size_t i = 0; i < _roles.size(); ++i) {
            if (_roles[i].value(before) != _roles[i].value(after)) {
                changed |= quint64(1) << i;
            }
        }
        return changed;
    }

    // Replaces row `index`; its change is reported by flushChanges(), together with the changes
    // of neighbouring rows.
    void assignAt(int index, Row row) {
        const quint64 changed = changedRoles(_rows[index], row);
        _rows[index] = std::move(row);
        if (changed == 0) {
            return;
        }
        if (_pending.roles == changed && _pending.last == index - 1) {
            _pending.last = index;
            return;
        }
        flushChanges();
        _pending = {index, index, changed};
    }

    void flushChanges() {
        if (_pending.roles == 0) {
            return;
        }
        QList<int> roles;
        for (size_t i = 0; i < _roles.size(); ++i) {
            if (_pending.roles & (quint64(1) << i)) {
                roles.append(Qt::UserRole + static_cast<int>(i));
            }
        }
        const Pending done = std::exchange(_pending, Pending{});
        emit dataChanged(index(done.first), index(done.last), roles);
    }

    // Each key's position in `snapshot`; later rows with a key seen before are dropped.
    QHash<Key, int> positions(QList<Row>& snapshot) const {
        QHash<Key, int> wanted;
        wanted.reserve(snapshot.size());
        bool duplicates = false;
        for (int i = 0; i < snapshot.size(); ++i) {
            int& at = wanted[_keyOf(snapshot[i])];  // one lookup: 0 is "not seen", else i + 1
            if (at != 0) {
                duplicates = true;
                continue;
            }
            at = i + 1;
        }
        if (!duplicates) {
            for (auto it = wanted.begin(); it != wanted.end(); ++it) {
                --it.value();
            }
            return wanted;
        }
        QList<Row> kept;
        kept.reserve(wanted.size());
        for (int i = 0; i < snapshot.size(); ++i) {
            int& at = wanted[_keyOf(snapshot[i])];
            if (at == i + 1) {
                at = -static_cast<int>(kept.size()) - 1;  // now the position among the kept
                kept.append(std::move(snapshot[i]));
            }
        }
        for (auto it = wanted.begin(); it != wanted.end(); ++it) {
            it.value() = -it.value() - 1;
        }
        snapshot = std::move(kept);
        return wanted;
    }

    // From the end, one signal per run of consecutive rows that leave. The index keeps the
    // rows that stay (their positions are set again once the list is complete).
    void removeRowsNotIn(const QHash<Key, int>& wanted) {
        int row = rowCount() - 1;
        while (row >= 0) {
            if (wanted.contains(_keyOf(_rows[row]))) {
                --row;
                continue;
            }
            const int last = row;
            while (row > 0 && !wanted.contains(_keyOf(_rows[row - 1]))) {
                --row;
            }
            beginRemoveRows({}, row, last);
            for (int i = row; i <= last; ++i) {
                _index.remove(_keyOf(_rows[i]));
            }
            _rows.remove(row, last - row + 1);
            endRemoveRows();
            --row;
        }
    }

    // The rows left are all wanted; when their order is not the snapshot's, one layout change
    // puts them in it and moves the persistent indexes (selection, current item) along.
    void reorderKeptRows(const QHash<Key, int>& wanted) {
        bool ordered = true;
        for (int i = 1; i < _rows.size() && ordered; ++i) {
            ordered = wanted.value(_keyOf(_rows[i - 1])) < wanted.value(_keyOf(_rows[i]));
        }
        if (ordered) {
            return;
        }
        emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
        const QModelIndexList persistent = persistentIndexList();
        QList<Key> persistentKeys;
        for (const QModelIndex& index : persistent) {
            persistentKeys.append(_keyOf(_rows[index.row()]));
        }
        std::stable_sort(_rows.begin(), _rows.end(), [&](const Row& a, const Row& b) {
            return wanted.value(_keyOf(a)) < wanted.value(_keyOf(b));
        });
        reindexFrom(0);
        QModelIndexList moved;
        for (const Key& key : persistentKeys) {
            moved.append(index(indexOf(key)));
        }
        changePersistentIndexList(persistent, moved);
        emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
    }

    // Kept rows are now in snapshot order: walk both lists once, inserting each run of new keys
    // at its place and changing kept rows in place.
    void insertAndChange(QList<Row> snapshot) {
        int i = 0;
        while (i < snapshot.size()) {
            if (i < _rows.size() && _keyOf(_rows[i]) == _keyOf(snapshot[i])) {
                assignAt(i, std::move(snapshot[i]));
                ++i;
                continue;
            }
            // snapshot[i] is new: every kept key is at its snapshot position or later.
            flushChanges();
            int last = i;
            while (last + 1 < snapshot.size() && !_index.contains(_keyOf(snapshot[last + 1]))) {
                ++last;
            }
            beginInsertRows({}, i, last);
            for (int j = i; j <= last; ++j) {
                _index.insert(_keyOf(snapshot[j]), -1);  // positions are fixed once at the end
                _rows.insert(j, std::move(snapshot[j]));
            }
            endInsertRows();
            i = last + 1;
        }
        flushChanges();
        reindexFrom(0);
    }

    // Changed rows not reported yet: rows first..last, the same roles changed in each.
    struct Pending {
        int first = -1;
        int last = -2;
        quint64 roles = 0;
    };

    std::vector<Role> _roles;
    std::function<Key(const Row&)> _keyOf;
    Differ _differ;
    QList<Row> _rows;
    QHash<Key, int> _index;  // key -> row
    Pending _pending;
};
